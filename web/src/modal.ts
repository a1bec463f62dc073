// The keyboard inside a modal box that the user did not open (the incoming prompt): it takes the
// focus itself, not on one of its buttons, so that a key meant for something else presses
// nothing; Tab and Shift+Tab go round its own controls only; and the element that had the focus
// before gets it back once no such box is open.
import { onMounted, watch, type Ref, type WatchSource } from 'vue';

const TABBABLE = [
  'button:not([disabled])',
  'a[href]',
  'input:not([disabled])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[tabindex]:not([tabindex="-1"])',
].join(',');

// The stop that Tab (or Shift+Tab) moves to from `current`, going round at both ends. From
// anything that is not a stop (the box itself) Tab goes to the first and Shift+Tab to the last.
export function nextTabStop<T>(stops: readonly T[], current: T | null, backwards: boolean): T | null {
  if (stops.length === 0) return null;
  const at = current === null ? -1 : stops.indexOf(current);
  if (at < 0) return backwards ? stops[stops.length - 1] : stops[0];
  const step = backwards ? -1 : 1;
  return stops[(at + step + stops.length) % stops.length];
}

function tabStops(box: HTMLElement): HTMLElement[] {
  return Array.from(box.querySelectorAll<HTMLElement>(TABBABLE)).filter((e) => e.getClientRects().length > 0);
}

// The box's own Tab handling; every other key is left to the element that has the focus.
export function keepTabInside(box: HTMLElement, event: KeyboardEvent): void {
  if (event.key !== 'Tab' || event.altKey || event.ctrlKey || event.metaKey) return;
  event.preventDefault();
  const active = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  nextTabStop(tabStops(box), active, event.shiftKey)?.focus();
}

// For the box's component: the box has the focus once it is drawn.
export function useFocusOnMount(box: Ref<HTMLElement | null>): void {
  onMounted(() => box.value?.focus({ preventScroll: true }));
}

// For the page: while `open` is true such a box is shown (one after another counts as one
// stretch). The focus from before the first comes back after the last, when nothing else has
// taken it meanwhile and the element is still there.
export function restoreFocusAfter(open: WatchSource<boolean>): void {
  let before: HTMLElement | null = null;
  // Before the page redraws: the element still has the focus.
  watch(
    open,
    (isOpen) => {
      if (isOpen && document.activeElement instanceof HTMLElement && document.activeElement !== document.body) {
        before = document.activeElement;
      }
    },
    { flush: 'pre' },
  );
  // After it: the box is gone and the page behind takes the focus again.
  watch(
    open,
    (isOpen) => {
      if (isOpen) return;
      const target = before;
      before = null;
      const idle = document.activeElement === null || document.activeElement === document.body;
      if (target !== null && target.isConnected && idle) target.focus({ preventScroll: true });
    },
    { flush: 'post' },
  );
}
