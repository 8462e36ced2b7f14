import './records.css';
import { RecordDetail } from './RecordDetail';
import { RecentlyUsed } from './RecentlyUsed';
import { RecordList } from './RecordList';

/** The route "/": the list beside the selected record. */
export function RecordsScreen() {
  return (
    <div className="records-screen">
      <div className="records-list-pane">
        <RecentlyUsed />
        <RecordList />
      </div>
      <div className="records-detail-pane">
        <RecordDetail />
      </div>
    </div>
  );
}
