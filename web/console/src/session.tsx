import { createContext, useContext } from 'react';

export interface Session {
  email: string;
  role: string;
}

export interface SessionValue {
  session: Session;
  dark: boolean;
  toggleTheme: () => void;
  signOut: () => void;
}

export const SessionContext = createContext<SessionValue | null>(null);

export function useSession(): SessionValue {
  const v = useContext(SessionContext);
  if (!v) throw new Error('useSession outside the shell');
  return v;
}

export const isAdmin = (s: Session) => s.role === 'admin';
