// What every implementation of the bridge offers; bridge.ts picks the one the build names.
export type Unlisten = () => void;

export interface OpenDialogOptions {
  title?: string;
  multiple: false;
  directory: boolean;
}

export interface SaveDialogOptions {
  defaultPath?: string;
}

export interface Bridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Unlisten | Promise<Unlisten>;
  openDialog(options: OpenDialogOptions): Promise<unknown>;
  saveDialog(options: SaveDialogOptions): Promise<unknown>;
  openUrl(url: string): Promise<void>;
}
