import { cleanup } from '@testing-library/react';
import { afterEach, beforeEach, vi } from 'vitest';
import { defaultFilter, vaultStore } from '../src/store';
import { fake } from './fakeBridge';

beforeEach(() => {
  fake.reset();
  vaultStore.setState({ filter: { ...defaultFilter }, selectedRecordId: null, toasts: [], reauthPrompt: null });
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});
