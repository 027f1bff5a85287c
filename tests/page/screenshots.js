'use strict';

// Takes a screenshot of a populated page in each theme, for looking at the page
// by eye: node screenshots.js <output dir>

const fs = require('node:fs');
const path = require('node:path');
const { Session, appState, T0 } = require('./harness');

const THEMES = ['default', 'terminal', 'cyberpunk', 'blood', 'metal'];

function at(minutes) {
  return new Date(T0 - (60 - minutes) * 60000).toISOString();
}

const ACCOUNT = { id: 'ACC-1001', accountCode: 'DX-1001', paperMoney: true, tradeAssetTypes: ['EQUITY'], currency: 'USD' };

const STATE = appState({
  current_account: ACCOUNT,
  accounts: [ACCOUNT, { id: 'ACC-1002', accountCode: 'DX-1002', paperMoney: true }],
  metrics: { equity: 101234.56, stockBuyingPower: 402345.1, openPl: 512.3, dayClosedPl: -84.25, initialMargin: 25000 },
  positions: [
    { symbol: 'AAPL', quantity: 200, cost: 36012.5, costBasis: 180.06 },
    { symbol: 'TSLA', quantity: -50, cost: -12310, costBasis: 246.2 },
    { symbol: 'NVDA', quantity: 0, cost: 0, costBasis: 0 },
  ],
  orders: [
    { orderChainId: '1', instrument: 'AAPL', side: 'BUY', type: 'LIMIT', status: 'FILLED', quantity: 100, filledQuantity: 100, limitPrice: 180, averagePrice: 179.98, transactionTime: at(5), legs: [{ positionEffect: 'OPENING' }] },
    { orderChainId: '2', instrument: 'AAPL', side: 'BUY', type: 'LIMIT', status: 'FILLED', quantity: 200, filledQuantity: 200, limitPrice: 180.2, averagePrice: 180.1, transactionTime: at(9), legs: [{ positionEffect: 'OPENING' }] },
    { orderChainId: '3', instrument: 'AAPL', side: 'SELL', type: 'LIMIT', status: 'FILLED', quantity: -100, filledQuantity: -100, limitPrice: 181, averagePrice: 181.05, transactionTime: at(20), legs: [{ positionEffect: 'CLOSING' }] },
    { orderChainId: '4', instrument: 'TSLA', side: 'SELL', type: 'MARKET', status: 'FILLED', quantity: -50, filledQuantity: -50, averagePrice: 246.2, transactionTime: at(25), legs: [{ positionEffect: 'OPENING' }] },
    { orderChainId: '5', instrument: 'MSFT', side: 'BUY', type: 'LIMIT', status: 'WORKING', quantity: 10, filledQuantity: 0, limitPrice: 410.5, transactionTime: at(41), legs: [{ positionEffect: 'OPENING' }] },
    { orderChainId: '6', instrument: 'AMD', side: 'SELL', type: 'LIMIT', status: 'REJECTED', quantity: 5, filledQuantity: 0, limitPrice: 150, transactionTime: at(44), rejectReason: 'Not enough buying power', legs: [{ positionEffect: 'CLOSING' }] },
    { orderChainId: '7', instrument: 'TSLA', side: 'BUY', type: 'LIMIT', status: 'FILLED', quantity: 20, filledQuantity: 20, limitPrice: 244, averagePrice: 243.9, transactionTime: at(52), legs: [{ positionEffect: 'CLOSING' }] },
  ],
  prices: {
    AAPL: { symbol: 'AAPL', bid: 181.02, ask: 181.05, last: 181.03 },
    TSLA: { symbol: 'TSLA', bid: 243.88, ask: 243.95, last: 243.9 },
  },
  instruments: [{ symbol: 'AAPL', additionalFields: { VELOCITY_EASY_TO_BORROW: 'true' } }],
});

async function main() {
  const out = path.resolve(process.argv[2] || 'page-shots');
  fs.mkdirSync(out, { recursive: true });
  const session = await Session.start();
  try {
    for (const theme of THEMES) {
      const t = await session.open({
        responses: {
          get_config: { value: { broker_type: 'dxtrade', theme } },
          get_hotkeys: { value: [{ key: 'Alt+1', action: 'limit_buy', quantity: 100, price_offset: 0.05 }] },
          search_symbol: { value: { symbol: 'AAPL', description: 'Apple Inc.', borrow_status: 'ETB' } },
        },
      });
      await t.connected(STATE);
      await t.emit('short-locate-destinations', ['ABC_SHORT_LOCATE', 'NITE_EXPRESS']);
      await t.emit('short-locate-update', {
        id: 'L-1', symbol: 'GME', requestedQuantity: 1500, destination: 'ABC_SHORT_LOCATE', status: 'DECLINED',
        createdAt: at(30),
      });
      await t.emit('short-locate-update', {
        id: 'L-2', symbol: 'TSLA', requestedQuantity: 5000, destination: 'ABC_SHORT_LOCATE', status: 'QUOTED',
        quote: { availableQuantity: 5000, ratePerShare: 0.0125, totalCost: 62.5, expiresAt: new Date(T0 + 4300 + 22000).toISOString() },
        createdAt: at(58),
      });
      await t.fill('#ob-symbol', 'aapl');
      await t.page.locator('#ob-symbol').press('Enter');
      await t.settle();
      await t.blur();
      await t.advance(1000);
      await t.page.screenshot({ path: path.join(out, `page-${theme}.png`), animations: 'disabled' });
      if (theme === 'default') {
        await t.press('Escape');
        await t.page.screenshot({ path: path.join(out, 'page-config.png') });
        await t.press('Escape');
        await t.press('?');
        await t.advance(200);
        await t.page.screenshot({ path: path.join(out, 'page-hotkeys.png'), animations: 'disabled' });
      }
    }
  } finally {
    await session.close();
  }
  console.log('screenshots in ' + out);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
