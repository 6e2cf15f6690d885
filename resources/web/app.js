// The page shown when the executable carries no built front-end: the product's
// name and whether the local API answers, asked over the shell's IPC bridge.
const bridge = window.__NOLVA_IPC__;
const api = document.getElementById("api");

function show(state, text) {
  api.dataset.state = state;
  api.textContent = text;
}

async function check() {
  if (!bridge) {
    show("waiting", "Not running inside the desktop shell.");
    return;
  }
  try {
    const cfg = await bridge.invoke("get_api_config", {});
    show("ready", `Local API listening on 127.0.0.1:${cfg.port}`);
  } catch (err) {
    show("waiting", `Local API: ${err}`);
    setTimeout(check, 1500);
  }
}

if (bridge) {
  bridge
    .invoke("plugin:app|version", {})
    .then((v) => {
      document.getElementById("version").textContent = `Version ${v}`;
    })
    .catch(() => {});
}
check();
