import './records.css';
import { RecordDetail } from './RecordDetail';
import { RecordList } from './RecordList';

/** The route "/": the list beside the selected record. */
export function RecordsScreen() {
  return (
    <div className="records-screen">
      <div className="records-list-pane">
        <RecordList />
      </div>
      <div className="records-detail-pane">
        <RecordDetail />
      </div>
    </div>
  );
}
