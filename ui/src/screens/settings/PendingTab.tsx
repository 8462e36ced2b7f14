// Stands in a settings tab whose controls are not part of the program yet.
import { Notice } from '../../components/ui';

export function PendingTab({ title }: { title: string }) {
  return <Notice>{`${title} settings are not available in this version yet.`}</Notice>;
}
