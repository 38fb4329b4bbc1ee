// Drives the local API's two pages in Chromium (through puppeteer-core) and prints one line per
// check, "ok NAME" or "FAIL NAME: detail", then "done N failed". Run inside a network namespace
// that has only lo, so nothing the browser or the pages try can leave the machine.
//
//   node localapi_browser.js --api=127.0.0.1:8088 --ctl=127.0.0.1:8089 --chromium=PATH
//     --profile=DIR --shots=DIR --pidfile=FILE
//
// The control address belongs to the test: POST /ctl/preset?name=..., /ctl/fail?method=&text=,
// /ctl/stop, /ctl/start (the loopback listener), /ctl/calls (the daemon calls so far, JSON),
// /ctl/clearcalls.
"use strict";
const fs = require("fs");
const http = require("http");
const path = require("path");
const puppeteer = require("puppeteer-core");

const args = {};
for (const a of process.argv.slice(2)) {
  const eq = a.indexOf("=");
  args[a.slice(2, eq)] = a.slice(eq + 1);
}
const API = "http://" + args.api;
const API_PORT = args.api.split(":").pop();
const CTL = "http://" + args.ctl;
const ATTACKER = "127.0.0.2";
const WAIT = { timeout: 10000 };

let failed = 0;
function check(name, ok, detail) {
  if (ok) {
    console.log("ok " + name);
  } else {
    failed++;
    console.log("FAIL " + name + ": " + JSON.stringify(detail));
  }
}

async function ctl(p) {
  const r = await fetch(CTL + p, { method: "POST" });
  if (!r.ok) throw new Error("ctl " + p + ": " + r.status);
  return r.text();
}
const calls = async () => JSON.parse(await ctl("/ctl/calls")) || [];
const text = (page, sel) => page.$eval(sel, (e) => e.textContent);
// The element's text once it reads want (the page polls every 2 s), or what it reads when the
// wait runs out, for the check to report.
async function waitText(page, sel, want) {
  try {
    await page.waitForFunction((s, w) => {
      const e = document.querySelector(s);
      return e !== null && e.textContent === w;
    }, WAIT, sel, want);
  } catch (e) { /* reported by the caller's check */ }
  return text(page, sel);
}
const disabled = (page, sel) => page.$eval(sel, (b) => b.disabled);
const greyed = (page) => page.$eval("main", (m) => m.classList.contains("stale") &&
    Number(getComputedStyle(document.getElementById("summary")).opacity) < 1);

async function statusPage(page) {
  await ctl("/ctl/preset?name=base");
  await page.goto(API + "/");
  await page.evaluate(() => localStorage.setItem("quorvalenlang", "en"));
  await page.reload();
  await page.waitForFunction(() => document.querySelectorAll("#peers tr").length === 3, WAIT);
  check("summary: own address and name", (await text(page, "#s-self")) === "100.64.0.1 · laptop",
        await text(page, "#s-self"));
  check("summary: state", (await text(page, "#s-state")) === "Running", await text(page, "#s-state"));
  check("summary: map version and peers", (await text(page, "#s-map")) === "v7 · 3 peers",
        await text(page, "#s-map"));
  check("summary: empty DNS shows system", (await text(page, "#s-dns")) === "system",
        await text(page, "#s-dns"));
  check("summary: no exit means direct", (await text(page, "#s-exit")) === "none (direct)",
        await text(page, "#s-exit"));
  check("route line: direct", (await text(page, "#route")).includes("directly"),
        await text(page, "#route"));
  const opts = await page.$$eval("#exits option", (os) => os.map((o) => [o.value, o.textContent]));
  check("exit selector lists the exit peers", JSON.stringify(opts) ===
        JSON.stringify([["a b+c&d", "a b+c&d (100.64.0.2)"], ["gw", "gw (100.64.0.3)"]]), opts);
  const badges = await page.$$eval("#peers tr", (rows) =>
      rows.map((r) => { const b = r.querySelector(".badge"); return b ? b.textContent : ""; }));
  check("path badges (none for -)", JSON.stringify(badges) === JSON.stringify(["direct", "relay", ""]),
        badges);
  const dots = await page.$$eval("#peers .dot", (ds) => ds.map((d) => d.classList.contains("on")));
  check("online dots", JSON.stringify(dots) === JSON.stringify([true, false, true]), dots);
  check("direct button marked", await page.$eval("#direct", (b) => b.classList.contains("selected")), "");
  check("buttons enabled once the daemon answered",
        !(await disabled(page, "#use")) && !(await disabled(page, "#direct")), "");
  check("no exit-clients card without clients", await page.$eval("#clientscard", (c) => c.hidden), "");
  await page.screenshot({ path: path.join(args.shots, "status-en.png"), fullPage: true });

  // A count of one takes the singular.
  await ctl("/ctl/preset?name=one");
  let got = await waitText(page, "#s-map", "v7 · 1 peer");
  check("count of one: 1 peer", got === "v7 · 1 peer", got);
  await ctl("/ctl/preset?name=base");
  await page.waitForFunction(() => document.querySelectorAll("#peers tr").length === 3, WAIT);

  // A peer name with markup stays text.
  const names = await page.$$eval("#peers tr td:nth-child(2)", (tds) => tds.map((t) => t.textContent));
  check("peer name shown as text", names.includes('<img src=x onerror="window.pwned=1">'), names);
  check("PeerNameNeverRunsScript: no img element", (await page.$$("img")).length === 0, "");
  check("PeerNameNeverRunsScript: script never ran",
        await page.evaluate(() => window.pwned === undefined), "");

  // Chinese, kept in local storage.
  await page.select("#lang", "zh");
  check("language choice stored",
        (await page.evaluate(() => localStorage.getItem("quorvalenlang"))) === "zh", "");
  check("Chinese headings", (await text(page, "#summary h2")) === "概览", await text(page, "#summary h2"));
  const roles = await page.$$eval("#peers tr td:nth-child(3)", (tds) => tds.map((t) => t.textContent));
  check("roles translated", roles[0] === "出口" && roles[2] === "普通", roles);
  check("state translated", (await text(page, "#s-state")) === "运行中", await text(page, "#s-state"));
  check("count in Chinese", (await text(page, "#s-map")) === "v7 · 3 个节点", await text(page, "#s-map"));
  await ctl("/ctl/preset?name=one");
  got = await waitText(page, "#s-map", "v7 · 1 个节点");
  check("count of one in Chinese", got === "v7 · 1 个节点", got);
  await ctl("/ctl/preset?name=base");
  await page.waitForFunction(() => document.querySelectorAll("#peers tr").length === 3, WAIT);
  await page.screenshot({ path: path.join(args.shots, "status-zh.png"), fullPage: true });
  await page.reload();
  await page.waitForFunction(() => document.querySelectorAll("#peers tr").length === 3, WAIT);
  check("language choice survives a reload", (await text(page, "#summary h2")) === "概览", "");
  await page.select("#lang", "system");
  check("system follows the browser (en)", (await text(page, "#summary h2")) === "Summary", "");

  // Exit clients, shown only when there are some.
  await ctl("/ctl/preset?name=clients");
  await page.waitForFunction(() => !document.getElementById("clientscard").hidden, WAIT);
  const clients = await page.$$eval("#clients li", (ls) => ls.map((l) => l.textContent));
  check("exit clients by state", JSON.stringify(clients) ===
        JSON.stringify(["phone verified", "100.64.0.9 offline", "- connecting"]), clients);
  await ctl("/ctl/preset?name=base");
  await page.waitForFunction(() => document.getElementById("clientscard").hidden, WAIT);

  // Names holding "$&" and "$'" (replacement patterns of String.prototype.replace) as written.
  await ctl("/ctl/preset?name=dollar");
  got = await waitText(page, "#route", "Traffic goes through exit x$& (verified).");
  check("dollar name: route line as written", got === "Traffic goes through exit x$& (verified).",
        got);
  check("dollar name: summary exit", (await text(page, "#s-exit")) === "x$& · verified",
        await text(page, "#s-exit"));
  await ctl("/ctl/preset?name=dollar-connecting");
  got = await waitText(page, "#route", "Connecting to exit x$'…");
  check("dollar name: connecting line as written", got === "Connecting to exit x$'…", got);
  await ctl("/ctl/preset?name=base");
  await page.waitForFunction(() => document.querySelectorAll("#peers tr").length === 3, WAIT);

  // Use: the name percent-encoded, exactly; then a refresh at once.
  await ctl("/ctl/clearcalls");
  await page.select("#exits", "a b+c&d");
  const posted = page.waitForRequest((r) => r.url().includes("/localapi/exit/use"), WAIT);
  await page.click("#use");
  const req = await posted;
  check("use posts the encoded name", req.method() === "POST" &&
        req.url() === API + "/localapi/exit/use?name=a%20b%2Bc%26d", req.url());
  await page.waitForFunction(
      () => document.getElementById("route").textContent === "Connecting to exit a b+c&d…", WAIT);
  check("route line shows the switch", true, "");
  check("daemon got the exact name", (await calls()).includes("SetExit(a b+c&d)"), await calls());
  check("use button marked", await page.$eval("#use", (b) => b.classList.contains("selected")), "");

  // Direct.
  await page.click("#direct");
  await page.waitForFunction(() => document.getElementById("route").textContent.includes("directly"),
                             WAIT);
  check("direct clears the exit", (await calls()).includes("ClearExit"), await calls());

  // A refused change shows the daemon's text.
  await ctl("/ctl/fail?method=SetExit&text=" + encodeURIComponent('no exit node matching "gw"'));
  await page.select("#exits", "gw");
  await page.click("#use");
  await page.waitForFunction(() => document.getElementById("err").classList.contains("shown"), WAIT);
  check("a 400 shows its text",
        (await text(page, "#err")) === 'The change failed: no exit node matching "gw"',
        await text(page, "#err"));
  await ctl("/ctl/fail?method=SetExit&text=");

  // The daemon goes away and comes back.
  await ctl("/ctl/stop");
  await page.waitForFunction(() => document.getElementById("conn").classList.contains("shown"), WAIT);
  check("unreachable notice", (await text(page, "#conn")).includes("cannot be reached"),
        await text(page, "#conn"));
  check("unreachable: use and direct disabled",
        (await disabled(page, "#use")) && (await disabled(page, "#direct")),
        [await disabled(page, "#use"), await disabled(page, "#direct")]);
  check("unreachable: last state greyed", await greyed(page), "");
  check("unreachable: last state kept", (await text(page, "#s-self")) === "100.64.0.1 · laptop",
        await text(page, "#s-self"));
  await page.screenshot({ path: path.join(args.shots, "status-unreachable.png"), fullPage: true });
  await ctl("/ctl/start");
  await page.waitForFunction(() => !document.getElementById("conn").classList.contains("shown"), WAIT);
  check("notice gone after restart", true, "");
  check("reachable again: buttons enabled",
        !(await disabled(page, "#use")) && !(await disabled(page, "#direct")),
        [await disabled(page, "#use"), await disabled(page, "#direct")]);
  check("reachable again: not greyed", !(await greyed(page)), "");
}

async function crossOrigin(page) {
  // Pages of another site on this machine try to change the exit: by script and by a form.
  const attacker = http.createServer((req, res) => {
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    if (req.url === "/form") {
      res.end(`<!DOCTYPE html><form method="POST" action="${API}/localapi/exit/clear"></form>
        <script>document.forms[0].submit();</script>`);
      return;
    }
    res.end(`<!DOCTYPE html><title>start</title><script>
      fetch("${API}/localapi/exit/clear", { method: "POST" })
        .then((r) => { document.title = "answered " + r.status; })
        .catch(() => { document.title = "blocked"; });
    </script>`);
  });
  await new Promise((resolve) => attacker.listen(0, ATTACKER, resolve));
  const origin = `http://${ATTACKER}:${attacker.address().port}`;
  await ctl("/ctl/clearcalls");

  // The script's answer is hidden from it (no CORS headers); the browser's network log has it.
  const cdp = await page.createCDPSession();
  await cdp.send("Network.enable");
  const ids = new Set();
  const statuses = new Map();
  cdp.on("Network.requestWillBeSent", (e) => {
    if (e.request.url === API + "/localapi/exit/clear") ids.add(e.requestId);
  });
  // The extra-info event may arrive before or after the request's own, and late on a busy machine.
  cdp.on("Network.responseReceivedExtraInfo", (e) => statuses.set(e.requestId, e.statusCode));
  const fetchStatus = () => {
    for (const id of ids) if (statuses.has(id)) return statuses.get(id);
    return 0;
  };
  await page.goto(origin + "/");
  await page.waitForFunction(() => document.title !== "start", WAIT);
  for (let i = 0; i < WAIT.timeout / 20 && fetchStatus() === 0; i++) {
    await new Promise((r) => setTimeout(r, 20));
  }
  await cdp.detach();
  check("cross-site fetch gets 403", fetchStatus() === 403, [fetchStatus(), await page.title()]);

  const nav = page.waitForNavigation({ url: API + "/localapi/exit/clear", ...WAIT });
  await page.goto(origin + "/form");
  const formAnswer = await nav;
  check("cross-site POST gets 403", formAnswer.status() === 403 &&
        (await formAnswer.text()) === "cross-site request denied\n",
        [formAnswer.status(), await formAnswer.text()]);
  attacker.close();
  check("cross-site POST never reaches the daemon", !(await calls()).includes("ClearExit"),
        await calls());

  // DNS rebinding: a name that resolves to 127.0.0.1 is still not this machine's name.
  const r = await page.goto(`http://rebind.example:${API_PORT}/localapi/status`);
  check("rebound name gets 403", r.status() === 403, r.status());
  check("rebound name: forbidden host", (await r.text()) === "forbidden host\n", await r.text());
}

async function privacyPage(page) {
  await page.goto(API + "/privacy");
  await page.evaluate(() => localStorage.setItem("quorvalenPrivacyLang", "en"));
  const states = [
    ["armed", "armed", "Exit gw is active"],
    ["dollar", "armed", "Exit x$& is active"],
    ["unarmed", "unarmed", "fail-closed protection is not armed"],
    ["connecting", "connecting", "being connected"],
    ["base", "none", "No exit is in use"],
  ];
  for (const [preset, state, words] of states) {
    await ctl("/ctl/preset?name=" + preset);
    await page.reload();
    await page.waitForFunction(() => document.getElementById("protection").dataset.state !== "", WAIT);
    const got = await page.$eval("#protection", (p) => [p.dataset.state, p.textContent]);
    check("privacy protection: " + preset, got[0] === state && got[1].includes(words), got);
    if (preset === "armed") {
      await page.screenshot({ path: path.join(args.shots, "privacy-en.png"), fullPage: true });
    }
  }
  // The leak test lists what the browser gathered (here nothing can reach the STUN server).
  await page.click("#webrtc");
  await page.waitForFunction(() => {
    const t = document.getElementById("webrtc-result").textContent;
    return t !== "" && !t.startsWith("Gathering");
  }, { timeout: 15000 });
  const leak = await text(page, "#webrtc-result");
  const listed = await page.$$eval("#candidates li", (ls) => ls.map((l) => l.textContent));
  check("WebRTC leak test reports", (leak.startsWith("Candidates found") && listed.length > 0 &&
        listed.every((c) => c.startsWith("candidate:"))) ||
        (leak.startsWith("No candidates") && listed.length === 0), [leak, listed]);

  // With the page loaded, the daemon goes away; the next render cannot read the status.
  await ctl("/ctl/stop");
  await page.evaluate(() => { document.getElementById("protection").dataset.state = ""; });
  await page.click("#toggle");
  await page.waitForFunction(() => document.getElementById("protection").dataset.state !== "", WAIT);
  check("privacy: unreadable status counts as unprotected",
        (await page.$eval("#protection", (p) => p.dataset.state)) === "unarmed", "");
  await ctl("/ctl/start");
  check("privacy language stored",
        (await page.evaluate(() => localStorage.getItem("quorvalenPrivacyLang"))) === "zh", "");
  await page.reload();
  await page.waitForFunction(() => document.getElementById("protection").dataset.state !== "", WAIT);
  check("privacy in Chinese", (await text(page, "h1")) === "位置隐私", await text(page, "h1"));
  await page.screenshot({ path: path.join(args.shots, "privacy-zh.png"), fullPage: true });
}

(async () => {
  const browser = await puppeteer.launch({
    executablePath: args.chromium,
    headless: true,
    userDataDir: args.profile,
    // Newer Chromium refuses a page's fetch to another local address on its own; switched off
    // so the cross-site checks reach, and test, the daemon's guard rather than the browser's.
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-dev-shm-usage",
           "--disable-features=LocalNetworkAccessChecks", "--lang=en-US",
           "--host-resolver-rules=MAP rebind.example 127.0.0.1"],
  });
  fs.writeFileSync(args.pidfile, String(browser.process().pid));
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1000, height: 900 });
    page.on("pageerror", (e) => check("no script error on the page", false, e.message));
    await statusPage(page);
    await crossOrigin(page);
    await privacyPage(page);
  } catch (e) {
    check("script", false, e.stack);
  } finally {
    await browser.close();
  }
  console.log("done " + failed + " failed");
  process.exit(0);
})();
