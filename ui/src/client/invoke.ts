import type { z } from 'zod';
import { bridge } from '../bridge';
import { contractMismatch, fromRejection } from './errors';

function describe(error: z.ZodError): string {
  return error.issues
    .map((issue) => `${issue.path.length ? issue.path.join('.') : 'result'}: ${issue.message}`)
    .join('; ');
}

/** Runs one command and hands back its result only once it matches the expected shape. */
export async function invokeCommand<S extends z.ZodType>(
  command: string,
  shape: S,
  args: Record<string, unknown> = {},
): Promise<z.output<S>> {
  let raw: unknown;
  try {
    raw = await bridge.invoke(command, args);
  } catch (rejection) {
    throw fromRejection(rejection);
  }
  const checked = shape.safeParse(raw);
  if (!checked.success) throw contractMismatch(command, describe(checked.error));
  return checked.data;
}
