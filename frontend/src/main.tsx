import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { installRuntime } from './runtime';
import type { HostWindow } from './runtime';
import { PageStateProvider } from './state';
import { App } from './App';
import './styles.css';

// The runtime must exist before any screen calls the back end.
installRuntime(window as unknown as HostWindow & typeof globalThis);

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <PageStateProvider>
      <App />
    </PageStateProvider>
  </StrictMode>,
);
