// Settings saves run one after the other. The core runs every command as a task of its own, so two
// settings_set calls in flight at once may land in either order, and an older settings object
// landing last would undo the newer one. Each save carries the whole state as it stood when the
// user made the change, so running them in order leaves the latest state stored.

export interface SaveQueue {
  /** Runs `task` once every earlier task has finished, whatever their outcome. */
  push(task: () => Promise<unknown>): Promise<void>;
  /** True while a task runs or waits. */
  busy(): boolean;
}

/** `onIdle` runs each time the last queued task has finished. */
export function createSaveQueue(onIdle: () => void = () => {}): SaveQueue {
  let tail: Promise<void> = Promise.resolve();
  let waiting = 0;
  return {
    push(task) {
      waiting += 1;
      const run = tail
        .then(task)
        .then(
          () => undefined,
          () => undefined,
        )
        .finally(() => {
          waiting -= 1;
          if (waiting === 0) onIdle();
        });
      tail = run;
      return run;
    },
    busy: () => waiting > 0,
  };
}
