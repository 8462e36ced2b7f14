// Renders one screen with the page's query client and a router, without the root and shell.
import { QueryClientProvider } from '@tanstack/react-query';
import { render } from '@testing-library/react';
import type { ReactNode } from 'react';
import { MemoryRouter } from 'react-router';
import { createQueryClient } from '../src/client/queryClient';
import { ReauthDialog } from '../src/root/ReauthDialog';
import { Toasts } from '../src/root/Toasts';

export function renderScreen(node: ReactNode) {
  const client = createQueryClient();
  const view = render(
    <QueryClientProvider client={client}>
      <MemoryRouter>
        {node}
        <ReauthDialog />
        <Toasts />
      </MemoryRouter>
    </QueryClientProvider>,
  );
  return { client, ...view };
}

let n = 0;
export function summary(overrides: Record<string, unknown> = {}) {
  n += 1;
  return {
    id: `r${n}`, recordType: 'login', title: `Item ${n}`, subtitle: null, favourite: false, folderId: null,
    tagIds: [], archived: false, trashed: false, hasTotp: false, attachmentCount: 0,
    createdAt: '2026-01-01T00:00:00Z', updatedAt: '2026-01-01T00:00:00Z', ...overrides,
  };
}

export function field(id: string, fieldType: string, label: string, value: string | null, isSensitive = false, sortOrder = 0) {
  return { id, fieldType, label, value, isSensitive, sortOrder };
}
