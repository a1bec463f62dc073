// What the components use of the outside world: the bridge and the web view's message box.
import { invoke, listen } from './bridge';
import { newUuid, type FlowDeps } from './flows';
import type { Notify } from './types';

// Settles once the page has drawn a frame with what it holds now, or at once when it draws none
// (hidden in the tray) or soon when no frame comes.
export function afterNextPaint(): Promise<void> {
  return new Promise((resolve) => {
    if (document.visibilityState !== 'visible') {
      resolve();
      return;
    }
    const fallback = setTimeout(resolve, 250);
    // A task queued from the frame's callbacks runs once that frame is drawn.
    requestAnimationFrame(() =>
      setTimeout(() => {
        clearTimeout(fallback);
        resolve();
      }, 0),
    );
  });
}

// The shell shows alert() as a native message box, which keeps the page from drawing while it is
// up: what led to the message (the last file of a batch ticked, a panel gone) is drawn first.
export const notify: Notify = async (text) => {
  await afterNextPaint();
  window.alert(text);
};

export const flowDeps: FlowDeps = { invoke, notify, newId: newUuid };

export { invoke, listen };
