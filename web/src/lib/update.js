// The self-update: one check at start, then download and install on request.
import { checkUpdate } from '../platform/bridge.js';
import { percent } from './format.js';

/** The available update, or null; a failed check counts as no update. */
export async function checkForUpdate() {
  try {
    return (await checkUpdate()) ?? null;
  } catch {
    return null;
  }
}

/**
 * The callback for downloadAndInstall: turns its steps into percentages for
 * `setProgress`, -1 while no length is known. Not capped at 100, so a server
 * that sends more than it announced shows it.
 */
export function progressTracker(setProgress) {
  let received = 0;
  let length = null;
  return (step) => {
    switch (step?.event) {
      case 'Started':
        length = step.data?.contentLength ?? null;
        break;
      case 'Progress':
        received += step.data?.chunkLength ?? 0;
        setProgress(length ? percent(received, length) : -1);
        break;
      case 'Finished':
        setProgress(100);
        break;
      default:
        break;
    }
  };
}
