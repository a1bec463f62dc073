import type { Device } from '../types';

// A listed device at 10.0.0.5; tests spread over it what they need to differ.
export const device = (id: string, name: string): Device => ({
  id,
  name,
  ip: '10.0.0.5',
  allIps: ['10.0.0.5'],
  httpPort: 53318,
  version: '3.2.0',
  source: 'udp',
  lastSeenMs: 0,
});
