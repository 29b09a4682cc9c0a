// axe-core's serious and critical findings on the page as it stands.
'use strict';

const fs = require('node:fs');

const AXE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

async function axeViolations(k) {
  await k.session.execute(`${AXE}; return true;`);
  return k.session.executeAsync(`
    const done = arguments[arguments.length - 1];
    axe.run(document, { resultTypes: ['violations'] }).then(
      (r) => done(r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
        .map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ')) }))),
      (e) => done([{ id: 'axe failed', impact: String(e) }]));`, [], 30000);
}

module.exports = { axeViolations };
