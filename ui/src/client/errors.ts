// The interface's one error class and the error objects the client makes itself.
import { z } from 'zod';

export const ErrorPayload = z.object({
  code: z.string(),
  message: z.string(),
  retryable: z.boolean(),
  severity: z.enum(['info', 'warning', 'error', 'critical']),
  action: z.string().nullish().transform((v) => v ?? null),
  technical: z.string().nullish().transform((v) => v ?? null),
  correlationId: z.string(),
});

export type ErrorPayload = z.output<typeof ErrorPayload>;

export class VaultIpcError extends Error {
  readonly payload: ErrorPayload;

  constructor(payload: ErrorPayload) {
    super(payload.message);
    this.name = 'VaultIpcError';
    this.payload = payload;
  }

  get code(): string {
    return this.payload.code;
  }
}

export function unknownError(rejection: unknown): VaultIpcError {
  return new VaultIpcError({
    code: 'UNKNOWN',
    message: typeof rejection === 'string' ? rejection : 'Unexpected error',
    retryable: false,
    severity: 'error',
    action: null,
    technical: null,
    correlationId: 'local',
  });
}

export function contractMismatch(command: string, description: string): VaultIpcError {
  return new VaultIpcError({
    code: 'CONTRACT_MISMATCH',
    message: 'The application core returned an unexpected response.',
    retryable: false,
    severity: 'critical',
    action: 'Restart the application. If this persists, the installation may be damaged.',
    technical: `${command}: ${description}`,
    correlationId: 'local',
  });
}

/** A rejection of the shell becomes the error object it carries, or "UNKNOWN". */
export function fromRejection(rejection: unknown): VaultIpcError {
  if (rejection instanceof VaultIpcError) return rejection;
  const parsed = ErrorPayload.safeParse(rejection);
  return parsed.success ? new VaultIpcError(parsed.data) : unknownError(rejection);
}

export function isVaultIpcError(e: unknown): e is VaultIpcError {
  return e instanceof VaultIpcError;
}
