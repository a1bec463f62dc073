// What the components use of the outside world: the bridge and the web view's message box.
import { invoke, listen } from './bridge';
import { newUuid, type FlowDeps } from './flows';
import type { Notify } from './types';

// The shell shows alert() as a native message box.
export const notify: Notify = (text) => window.alert(text);

export const flowDeps: FlowDeps = { invoke, notify, newId: newUuid };

export { invoke, listen };
