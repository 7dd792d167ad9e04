import { Menu, MenuButton, MenuItemCheckbox, MenuItemRadio, MenuList, MenuPopover, MenuTrigger, makeStyles } from '@fluentui/react-components';
import { CalendarClockRegular, FolderRegular, GlobeRegular } from '@fluentui/react-icons';
import { useEffect, useState } from 'react';
import { api, query } from './api/client';
import type { Project } from './api/types';
import { ALL, RANGES, choiceLabel, nextChoice } from './lib/scope';
import { useScope } from './lib/useScope';

const useStyles = makeStyles({
  bar: { display: 'flex', gap: '8px', flexWrap: 'wrap' },
  list: { maxHeight: '60vh', overflowY: 'auto' },
});

export function ScopeBar() {
  const s = useStyles();
  const [scope, setScope] = useScope();
  const [projects, setProjects] = useState<string[]>([]);
  const [envs, setEnvs] = useState<string[]>([]);
  const projectsKey = scope.projects.join(',');

  useEffect(() => {
    api
      .get<Project[]>('/projects')
      .then((list) => setProjects(list.map((p) => p.name)))
      .catch(() => {});
  }, []);

  useEffect(() => {
    let live = true;
    api
      .get<string[]>('/environments' + query({ projects: projectsKey }))
      .then((list) => live && setEnvs(list))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [projectsKey]);

  const projectNames = [...new Set([...projects, ...scope.projects])];
  const envNames = [...new Set([...envs, ...scope.envs])];

  return (
    <div className={s.bar} role="toolbar" aria-label="Scope">
      <Menu
        checkedValues={{ projects: scope.projects.length ? scope.projects : [ALL] }}
        onCheckedValueChange={(_, d) => setScope({ projects: nextChoice(scope.projects, d.checkedItems) })}
      >
        <MenuTrigger disableButtonEnhancement>
          <MenuButton icon={<FolderRegular />}>
            {choiceLabel(scope.projects, 'All Projects')}
          </MenuButton>
        </MenuTrigger>
        <MenuPopover>
          <MenuList className={s.list}>
            <MenuItemCheckbox name="projects" value={ALL}>
              All Projects
            </MenuItemCheckbox>
            {projectNames.map((p) => (
              <MenuItemCheckbox key={p} name="projects" value={p}>
                {p}
              </MenuItemCheckbox>
            ))}
          </MenuList>
        </MenuPopover>
      </Menu>
      <Menu
        checkedValues={{ envs: scope.envs.length ? scope.envs : [ALL] }}
        onCheckedValueChange={(_, d) => setScope({ envs: nextChoice(scope.envs, d.checkedItems) })}
      >
        <MenuTrigger disableButtonEnhancement>
          <MenuButton icon={<GlobeRegular />}>
            {choiceLabel(scope.envs, 'All Envs')}
          </MenuButton>
        </MenuTrigger>
        <MenuPopover>
          <MenuList className={s.list}>
            <MenuItemCheckbox name="envs" value={ALL}>
              All Environments
            </MenuItemCheckbox>
            {envNames.length === 0 && (
              <MenuItemCheckbox name="envs-none" value="none" disabled>
                no environments yet
              </MenuItemCheckbox>
            )}
            {envNames.map((e) => (
              <MenuItemCheckbox key={e} name="envs" value={e}>
                {e}
              </MenuItemCheckbox>
            ))}
          </MenuList>
        </MenuPopover>
      </Menu>
      <Menu checkedValues={{ range: [scope.range] }} onCheckedValueChange={(_, d) => d.checkedItems[0] && setScope({ range: d.checkedItems[0] as never })}>
        <MenuTrigger disableButtonEnhancement>
          <MenuButton icon={<CalendarClockRegular />}>
            {RANGES.find((r) => r.key === scope.range)!.label}
          </MenuButton>
        </MenuTrigger>
        <MenuPopover>
          <MenuList>
            {RANGES.map((r) => (
              <MenuItemRadio key={r.key} name="range" value={r.key}>
                {r.label}
              </MenuItemRadio>
            ))}
          </MenuList>
        </MenuPopover>
      </Menu>
    </div>
  );
}
