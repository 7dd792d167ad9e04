import { Button, Text, Tooltip, makeStyles, mergeClasses, tokens } from '@fluentui/react-components';
import {
  BugRegular,
  ChevronDoubleLeftRegular,
  ChevronDoubleRightRegular,
  DataBarVerticalRegular,
  DocumentTextRegular,
  FolderRegular,
  PeopleRegular,
  SettingsRegular,
  TagRegular,
  WeatherMoonRegular,
  WeatherSunnyRegular,
} from '@fluentui/react-icons';
import { type ReactElement, useEffect, useState } from 'react';
import { api } from './api/client';
import { Logo } from './Logo';
import { navigate, replaceAddress, useAddress } from './lib/router';
import { LogsPage } from './logs/LogsPage';
import { IssuesPage } from './pages/IssuesPage';
import { PerformancePage } from './pages/PerformancePage';
import { ProjectsPage } from './pages/ProjectsPage';
import { ReleasesPage } from './pages/ReleasesPage';
import { UsersPage } from './pages/UsersPage';
import { ScopeBar } from './ScopeBar';
import { isAdmin, useSession } from './session';
import { SettingsPage } from './settings/SettingsPage';

export const WEB_VERSION = '0.1.0';
const SIDEBAR_KEY = 'zavro.sidebar-collapsed';

interface Section {
  path: string;
  name: string;
  icon: ReactElement;
  admin?: boolean;
  scoped?: boolean;
}

const SECTIONS: Section[] = [
  { path: '/issues', name: 'Issues', icon: <BugRegular />, scoped: true },
  { path: '/logs', name: 'Logs', icon: <DocumentTextRegular />, scoped: true },
  { path: '/performance', name: 'Performance', icon: <DataBarVerticalRegular />, scoped: true },
  { path: '/releases', name: 'Releases', icon: <TagRegular />, scoped: true },
  { path: '/projects', name: 'Projects', icon: <FolderRegular /> },
  { path: '/users', name: 'Users', icon: <PeopleRegular />, admin: true },
  { path: '/settings', name: 'Settings', icon: <SettingsRegular />, admin: true },
];

const useStyles = makeStyles({
  root: { display: 'flex', flexDirection: 'column', height: '100%', backgroundColor: tokens.colorNeutralBackground2 },
  header: {
    height: '48px',
    flex: '0 0 48px',
    display: 'flex',
    alignItems: 'center',
    gap: '12px',
    padding: '0 12px 0 14px',
    backgroundColor: tokens.colorNeutralBackground1,
    borderBottom: `1px solid ${tokens.colorNeutralStroke2}`,
  },
  small: { color: tokens.colorNeutralForeground3, fontSize: tokens.fontSizeBase200, whiteSpace: 'nowrap' },
  grow: { flex: '1 1 auto' },
  body: { flex: '1 1 auto', display: 'flex', minHeight: 0 },
  side: {
    width: '280px',
    flex: '0 0 auto',
    display: 'flex',
    flexDirection: 'column',
    padding: '8px',
    gap: '2px',
    backgroundColor: tokens.colorNeutralBackground1,
    borderRight: `1px solid ${tokens.colorNeutralStroke2}`,
    transition: 'width 120ms ease',
  },
  sideCollapsed: { width: '52px', padding: '8px 6px' },
  navItem: { justifyContent: 'flex-start', width: '100%', fontWeight: tokens.fontWeightRegular },
  navActive: { backgroundColor: tokens.colorNeutralBackground1Selected, fontWeight: tokens.fontWeightSemibold },
  main: { flex: '1 1 auto', minWidth: 0, display: 'flex', flexDirection: 'column', minHeight: 0 },
  scope: { padding: '10px 20px 0 20px' },
  content: { flex: '1 1 auto', minHeight: 0 },
});

function loadCollapsed(): boolean {
  try {
    return localStorage.getItem(SIDEBAR_KEY) === '1';
  } catch {
    return false;
  }
}

export function Shell() {
  const s = useStyles();
  const { session, dark, toggleTheme, signOut } = useSession();
  const { path, search } = useAddress();
  const [collapsed, setCollapsed] = useState(loadCollapsed);
  const [nodeVersion, setNodeVersion] = useState('—');

  useEffect(() => {
    api
      .get<{ version: string }>('/version')
      .then((v) => setNodeVersion(v.version || '—'))
      .catch(() => {});
  }, []);

  const allowed = SECTIONS.filter((x) => !x.admin || isAdmin(session));
  const current = allowed.find((x) => x.path === path);

  useEffect(() => {
    if (!current) replaceAddress('/issues' + search);
  }, [current, search]);

  const toggleSidebar = () => {
    setCollapsed((c) => {
      try {
        localStorage.setItem(SIDEBAR_KEY, c ? '0' : '1');
      } catch {
        // Without storage the choice lasts for this page only.
      }
      return !c;
    });
  };

  return (
    <div className={s.root}>
      <header className={s.header}>
        <Logo height={24} />
        <span className={s.small}>web {WEB_VERSION}</span>
        <span className={s.grow} />
        <span className={s.small} aria-label="node version">
          zavro {nodeVersion}
        </span>
        <Text size={200}>{session.email}</Text>
        <Tooltip content={dark ? 'Light theme' : 'Dark theme'} relationship="label">
          <Button appearance="subtle" icon={dark ? <WeatherSunnyRegular /> : <WeatherMoonRegular />} onClick={toggleTheme} />
        </Tooltip>
        <Button appearance="secondary" size="small" onClick={signOut}>
          Sign out
        </Button>
      </header>
      <div className={s.body}>
        <nav className={mergeClasses(s.side, collapsed && s.sideCollapsed)} aria-label="Sections">
          {allowed.map((x) => {
            const btn = (
              <Button
                key={x.path}
                as="a"
                href={x.path + search}
                appearance="subtle"
                icon={x.icon}
                className={mergeClasses(s.navItem, current?.path === x.path && s.navActive)}
                aria-current={current?.path === x.path ? 'page' : undefined}
                aria-label={collapsed ? x.name : undefined}
                onClick={(e: React.MouseEvent) => {
                  if (e.ctrlKey || e.metaKey || e.shiftKey || e.button !== 0) return;
                  e.preventDefault();
                  navigate(x.path + search);
                }}
              >
                {collapsed ? null : x.name}
              </Button>
            );
            return collapsed ? (
              <Tooltip key={x.path} content={x.name} relationship="label" positioning="after">
                {btn}
              </Tooltip>
            ) : (
              btn
            );
          })}
          <span className={s.grow} />
          <Button
            appearance="subtle"
            className={s.navItem}
            icon={collapsed ? <ChevronDoubleRightRegular /> : <ChevronDoubleLeftRegular />}
            onClick={toggleSidebar}
            aria-label={collapsed ? 'Expand sidebar' : 'Collapse sidebar'}
          >
            {collapsed ? null : 'Collapse sidebar'}
          </Button>
        </nav>
        <main className={s.main}>
          {current?.scoped && (
            <div className={s.scope}>
              <ScopeBar />
            </div>
          )}
          <div className={s.content}>{current && <Page path={current.path} />}</div>
        </main>
      </div>
    </div>
  );
}

function Page({ path }: { path: string }) {
  switch (path) {
    case '/issues':
      return <IssuesPage />;
    case '/logs':
      return <LogsPage />;
    case '/performance':
      return <PerformancePage />;
    case '/releases':
      return <ReleasesPage />;
    case '/projects':
      return <ProjectsPage />;
    case '/users':
      return <UsersPage />;
    case '/settings':
      return <SettingsPage />;
    default:
      return null;
  }
}
