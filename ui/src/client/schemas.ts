// The shapes of every command result, generated from the core's contract tables: each key must be
// present with its JSON type; keys that a view marks optional may also be null or missing (and read
// as null); keys not listed are dropped.
export * from './generated/schemas';
