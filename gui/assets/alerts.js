// Standing alerts: what the trader must see and answer, such as a stop that
// was cancelled and not replaced. Each stays until it is clicked away.

import { $, el, show } from './page.js';
import { state, subscribe } from './store.js';
import { dismissAlert } from './intake.js';

function drawAlerts() {
  const box = $('order-alerts');
  const rows = state.alerts.list.map((a) => {
    const row = el('div', 'order-alert', a.text);
    row.title = 'Click to dismiss';
    row.addEventListener('click', () => dismissAlert(a.n));
    return row;
  });
  box.replaceChildren(...rows);
  show(box, rows.length > 0);
}

subscribe('alerts', ['alerts'], drawAlerts);
