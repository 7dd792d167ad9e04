import { useCallback, useMemo } from 'react';
import { replaceSearch, useAddress } from './router';
import { type Scope, parseScope, writeScope } from './scope';

export function useScope(): [Scope, (change: Partial<Scope>) => void] {
  const { search } = useAddress();
  const scope = useMemo(() => parseScope(search), [search]);
  const set = useCallback((change: Partial<Scope>) => replaceSearch(writeScope(window.location.search, change)), []);
  return [scope, set];
}
