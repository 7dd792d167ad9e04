import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from '../api/client';

/**
 * Loads data for the given dependencies; answers that arrive after the
 * dependencies changed are dropped. A failure keeps the data shown before.
 */
export function useLoad<T>(load: () => Promise<T>, deps: unknown[]) {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState('');
  const [loading, setLoading] = useState(true);
  const seq = useRef(0);
  const run = useCallback(() => {
    const mine = ++seq.current;
    setLoading(true);
    load().then(
      (v) => {
        if (mine !== seq.current) return;
        setData(v);
        setError('');
        setLoading(false);
      },
      (err) => {
        if (mine !== seq.current) return;
        setError(errorText(err));
        setLoading(false);
      },
    );
  }, deps);
  useEffect(() => {
    run();
    return () => {
      seq.current++;
    };
  }, [run]);
  return { data, setData, error, setError, loading, reload: run };
}
