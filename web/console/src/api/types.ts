// Records as the console API sends them.

export interface Project {
  id: string;
  name: string;
  key: string;
  retention_days: number;
  rate_limit: number;
  created: number;
  dsn: string;
}

export interface Issue {
  id: string;
  project: string;
  fingerprint: string;
  title: string;
  level: string;
  culprit: string;
  first_seen: number;
  last_seen: number;
  hits: number;
  status: string;
  envs: string;
  project_name: string;
}

export interface IssuesResult {
  rows: Issue[];
  total: number;
  next_seen?: number;
  next_id?: string;
}

export interface IssueEvent {
  ts: number;
  level: string;
  message: string;
  fingerprint: string;
  exception: string;
  tags: string;
  breadcrumbs: string;
  user: string;
  contexts: string;
  extra: string;
  release: string;
  environment: string;
  sdk: string;
}

export interface LogLine {
  ts: number;
  level: string;
  message: string;
  fields?: string;
  service?: string;
  environment?: string;
  release?: string;
  trace_id?: string;
  project_name?: string;
}

export interface LogsResult {
  rows: LogLine[];
  next_before?: number;
}

export interface LogsBucket {
  ts: number;
  levels: Record<string, number>;
}

export interface LogsOverview {
  from: number;
  to: number;
  interval: number;
  total: number;
  buckets: LogsBucket[];
  levels: Record<string, number>;
  releases: Record<string, number>;
}

export interface TxGroup {
  name: string;
  op: string;
  count: number;
  p50_ms: number;
  p95_ms: number;
  max_ms: number;
  last_seen: number;
  failed: number;
  fail_pct: number;
  project_name: string;
}

export interface TxRun {
  ts: number;
  name: string;
  op: string;
  duration_ms: number;
  status: string;
  trace_id: string;
  release: string;
  environment: string;
}

export interface ReleaseRow {
  release: string;
  environment: string;
  sessions: number;
  errored: number;
  crashed: number;
  crash_free: number;
  last_seen: number;
  project_name: string;
}

export interface User {
  id: string;
  email: string;
  name: string;
  role: string;
  disabled: boolean;
  created: number;
}

export interface Listener {
  name: string;
  addr: string;
  fixed?: string;
}
