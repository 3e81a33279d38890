// Records and set-up the page's tests share.
import { act } from 'react';
import type { ReactNode } from 'react';
import { createRoot } from 'react-dom/client';
import { PageStateProvider } from '../src/state';
import type { Volume } from '../src/types';

/** An inserted removable card at path. */
export const volume = (path: string, name: string): Volume => ({
  path,
  name,
  uuid: '',
  capacity: 0,
  removable: true,
  internal: false,
  solidState: false,
});

/** Renders node inside the page's state into the document; the root is the caller's to unmount. */
export async function renderPage(node: ReactNode): Promise<ReturnType<typeof createRoot>> {
  const el = document.createElement('div');
  document.body.appendChild(el);
  const root = createRoot(el);
  await act(async () => {
    root.render(<PageStateProvider>{node}</PageStateProvider>);
  });
  return root;
}
