import {
  DataGrid,
  DataGridBody,
  DataGridCell,
  DataGridHeader,
  DataGridHeaderCell,
  DataGridRow,
  type TableColumnDefinition,
  type TableColumnSizingOptions,
} from '@fluentui/react-components';

/** A data grid with resizable columns; a row click calls onRowClick. */
export function Grid<T>(props: {
  items: T[];
  columns: TableColumnDefinition<T>[];
  sizing?: TableColumnSizingOptions;
  rowId: (item: T) => string;
  onRowClick?: (item: T) => void;
  label: string;
}) {
  return (
    <DataGrid items={props.items} columns={props.columns} getRowId={props.rowId} resizableColumns columnSizingOptions={props.sizing} size="small" aria-label={props.label}>
      <DataGridHeader>
        <DataGridRow>{({ renderHeaderCell }) => <DataGridHeaderCell>{renderHeaderCell()}</DataGridHeaderCell>}</DataGridRow>
      </DataGridHeader>
      <DataGridBody<T>>
        {({ item, rowId }) => (
          <DataGridRow<T> key={rowId} style={props.onRowClick ? { cursor: 'pointer' } : undefined} onClick={props.onRowClick ? () => props.onRowClick!(item) : undefined}>
            {({ renderCell }) => <DataGridCell>{renderCell(item)}</DataGridCell>}
          </DataGridRow>
        )}
      </DataGridBody>
    </DataGrid>
  );
}
