import { QueryClientProvider } from '@tanstack/react-query';
import { render } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { createQueryClient } from '../src/client/queryClient';
import type { VaultStatus } from '../src/client/schemas';
import { Root } from '../src/root/Root';
import { fake } from './fakeBridge';

export function renderApp(route = '/') {
  const client = createQueryClient();
  const view = render(
    <QueryClientProvider client={client}>
      <MemoryRouter initialEntries={[route]}>
        <Root />
      </MemoryRouter>
    </QueryClientProvider>,
  );
  return { client, ...view };
}

/** The core's status, as vault_bootstrap (with no known vaults) and vault_status answer it. */
export function serveStatus(current: () => VaultStatus) {
  fake.on('vault_bootstrap', () => [[], current()]);
  fake.on('vault_status', () => current());
}
