// The counter flow of `./scripts/run flow`: its main entry starts a mission
// with one step, then counts once a second in the flow's globals ("count"),
// which the engine publishes on the flow's globals topics; the step succeeds
// at the third count. The flow runs until it is stopped.
const { $ld, $ConstructClass } = require('loader');

$ld.registerCallable(null, 'app.main', (ctx) => {
  const globals = $ConstructClass(ctx, 'blackboard.construct_GlobalsClass', null);
  const report = (name, ...args) => $ld.lookupCallable(null, 'reporting', name).call(ctx, ...args);
  report('report_mission_start', 'counting');
  report('report_step_start', 'count to three');
  let count = 0;
  globals.setValue(ctx, 'count', count);
  setInterval(() => {
    count += 1;
    globals.setValue(ctx, 'count', count);
    if (count === 3) {
      report('report_step_success');
    }
  }, 1000);
  return 'counting';
});
