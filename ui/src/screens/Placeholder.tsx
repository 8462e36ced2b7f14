import { SectionHeading } from '../components/ui';

/** Stands for a screen that is not part of the program yet. */
export function Placeholder({ title }: { title: string }) {
  return (
    <div className="screen">
      <SectionHeading title={title} level={1} />
    </div>
  );
}
