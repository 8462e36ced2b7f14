import type { ListFilter } from './api';

export const queryKeys = {
  status: ['status'] as const,
  knownVaults: ['known-vaults'] as const,
  records: (filter: ListFilter) => ['records', filter] as const,
  recordWindow: (filter: ListFilter, offset: number, count: number) => ['records', filter, 'window', offset, count] as const,
  recordPosition: (filter: ListFilter, recordId: string) => ['records', filter, 'position', recordId] as const,
  allRecords: ['records'] as const,
  record: (recordId: string) => ['record', recordId] as const,
  allRecord: ['record'] as const,
  folders: ['folders'] as const,
  tags: ['tags'] as const,
  settings: ['settings'] as const,
  health: ['health'] as const,
  audit: (limit: number, offset: number) => ['audit', limit, offset] as const,
  devices: ['devices'] as const,
  sync: ['sync'] as const,
  conflicts: ['conflicts'] as const,
  rotation: ['rotation'] as const,
};
