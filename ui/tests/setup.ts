import { cleanup, configure } from '@testing-library/react';
import { afterEach, beforeEach, vi } from 'vitest';
import { defaultFilter, vaultStore } from '../src/store';
import { fake } from './fakeBridge';

// Screens render the whole page; on a loaded machine the default second of waiting is far too
// short. findBy and waitFor return as soon as their condition holds, so only a failure waits this.
configure({ asyncUtilTimeout: 30_000 });

beforeEach(() => {
  fake.reset();
  vaultStore.setState({ filter: { ...defaultFilter }, selectedRecordId: null, recentIds: [], toasts: [], reauthPrompt: null, passphraseConfirmedAt: null });
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});
