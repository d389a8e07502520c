// Desktop notifications for offers and received files.
import { notificationPermissionGranted } from '../platform/bridge.js';
import { countFiles } from './format.js';

// Decided once per page life; until then nothing is shown.
let notificationsAllowed = false;
let permissionCheck = null;

async function decidePermission() {
  try {
    const permission = Notification.permission;
    let granted = permission === 'default' ? await notificationPermissionGranted() : permission === 'granted';
    if (!granted) granted = (await Notification.requestPermission()) === 'granted';
    return granted;
  } catch {
    return false;
  }
}

/** Settles the permission once; later calls share the first outcome. */
export function ensureNotificationPermission() {
  if (!permissionCheck) {
    permissionCheck = decidePermission().then((granted) => {
      notificationsAllowed = granted;
      return granted;
    });
  }
  return permissionCheck;
}

export function notify(title, body) {
  if (!notificationsAllowed) return;
  try {
    new Notification(title, { body });
  } catch {
    // A notification that cannot be shown is not worth bothering the user.
  }
}

export function offerNotification(offer) {
  const files = offer.files ?? [];
  return {
    title: `${offer.from_name} wants to send you ${countFiles(files.length)}`,
    body: files.slice(0, 4).map((f) => f.name).join(', '),
  };
}

export function receivedNotification(record) {
  return { title: 'Files received', body: `${countFiles(record.files.length)} from ${record.peer}` };
}

/** Forgets the decision; for tests, which each start a fresh page. */
export function resetNotificationsForTest() {
  notificationsAllowed = false;
  permissionCheck = null;
}
