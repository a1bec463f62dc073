// A panel that appears below the visible part of the page (a short window, a long device list)
// would leave the user without a sign that anything moves: it is scrolled into view as it appears.
import { onMounted, useTemplateRef } from 'vue';

// `refName` is the template ref on the panel's root element.
export function revealOnMount(refName: string): void {
  const el = useTemplateRef<HTMLElement>(refName);
  onMounted(() => el.value?.scrollIntoView({ block: 'nearest' }));
}
