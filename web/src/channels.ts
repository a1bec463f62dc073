// The this-device card's pill for the two parts a peer needs to reach this device: the UDP
// channel that peers hear it on and the HTTP port that they send files to.
import { translate } from './i18n';
import type { SelfInfo } from './types';

export interface TransportPill {
  ok: boolean;
  text: string;
}

// Green only when both parts work: port 0 means that the server never bound its port, so no
// file can arrive. When a part is down, each part carries its own state word, so the user sees
// which one it is.
export function transportPill(info: SelfInfo | null): TransportPill {
  const udpOk = info?.udpOk ?? false;
  const udpPort = info?.udpPort ?? 0;
  const httpPort = info?.httpPort ?? 0;
  const httpOk = httpPort !== 0;
  const state = (ok: boolean) => translate(ok ? 'channelOk' : 'channelDown');
  const udp = `${translate('channelUdp')} :${udpPort}`;
  const http = `HTTP :${httpPort}`;
  if (udpOk && httpOk) return { ok: true, text: `${udp} / ${http} ${state(true)}` };
  return { ok: false, text: `${udp} ${state(udpOk)} / ${http} ${state(httpOk)}` };
}
