// The gamepad driver's state in words, shared by the home and troubleshooting pages.
import { getJson } from '/assets/api.js';

export async function gamepadDriverText() {
  const status = await getJson('/api/vigembus/status');
  if (!status.installed) {
    return `Not installed. The host ships version ${status.packaged_version}.`;
  }
  if (!status.version_compatible) {
    return `Version ${status.version} is installed but too old; install version ${status.packaged_version}.`;
  }
  return `Version ${status.version} is installed.`;
}
