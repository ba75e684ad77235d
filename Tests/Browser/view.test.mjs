// olm-capture view in a real browser: headless Chromium, driven with
// playwright-core. For each brand: the page loads, a simulated reader appears
// after an attach, an image with its figures after a placement, the overlay
// toggle changes the picture, an uploaded frame replaces it, and the reader
// disappears after a detach. Leaves a screenshot of the page.
//
//   node view.test.mjs OLM_CAPTURE SCREENSHOT.png FINGER.pgm
//
// Exit status 0 passed, 1 failed, 77 skipped (no Chromium or no playwright-core).
import {spawn} from "node:child_process";
import {existsSync} from "node:fs";

const SKIP = 77;
const [tool, screenshot, fingerFile] = process.argv.slice(2);
const chromiumPath = process.env.OLM_CHROMIUM || "/usr/bin/chromium";
// Generous: Futronic and SecuGen look for devices every two seconds, and
// the machines are shared.
const WAIT = 30000;

if (!tool || !screenshot || !fingerFile) {
  console.error("usage: node view.test.mjs OLM_CAPTURE SCREENSHOT.png FINGER.pgm");
  process.exit(2);
}
if (!existsSync(chromiumPath)) {
  console.log(`skipped: no Chromium at ${chromiumPath}`);
  process.exit(SKIP);
}
let chromium;
try {
  ({chromium} = await import("playwright-core"));
} catch {
  console.log("skipped: playwright-core is not installed (npm ci in Tests/Browser)");
  process.exit(SKIP);
}

function check(condition, message) {
  if (!condition) throw new Error(message);
}

// Starts the view on a free port and waits for the address it prints.
function startView() {
  const child = spawn(tool, ["view", "--port", "0"], {stdio: ["ignore", "pipe", "inherit"]});
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("the view printed no address: " + out)), WAIT);
    child.stdout.on("data", chunk => {
      out += chunk;
      const found = out.match(/open (http:\/\/\S+) in a browser/);
      if (found) {
        clearTimeout(timer);
        resolve({child, address: found[1]});
      }
    });
    child.on("exit", code => reject(new Error(`the view ended early with status ${code}: ${out}`)));
  });
}

function stopView(child) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the view did not stop on SIGINT")), WAIT);
    child.removeAllListeners("exit");
    child.on("exit", (code, signal) => {
      clearTimeout(timer);
      resolve({code, signal});
    });
    child.kill("SIGINT");
  });
}

const canvasPicture = reader => reader.locator("canvas.image").evaluate(canvas => canvas.toDataURL());

async function imageSequence(reader) {
  return Number((await reader.getAttribute("data-sequence")) || 0);
}

async function waitForImageAfter(page, reader, sequence) {
  const name = await reader.getAttribute("data-reader");
  await page.waitForFunction(
    ([name, sequence]) => {
      const card = [...document.querySelectorAll(".reader")].find(c => c.dataset.reader === name);
      return card && Number(card.dataset.sequence || 0) > sequence;
    },
    [name, sequence], {timeout: WAIT});
}

async function run() {
  const {child, address} = await startView();
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    // Chromium's sandbox cannot start as root; anyone else keeps it.
    args: process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [],
  });
  const failures = [];
  let page;
  try {
    page = await browser.newPage({viewport: {width: 1500, height: 1000}});
    page.on("pageerror", error => failures.push("page error: " + error.message));
    await page.goto(address);
    await page.locator("#connection.on").waitFor({timeout: WAIT});

    // The brands with simulators, from the build's brand table.
    const brands = (process.env.OLM_TEST_BRANDS || "").split(" ").filter(word => word);
    if (brands.length === 0) throw new Error("OLM_TEST_BRANDS is not set: run the test through ctest");
    const readers = {};
    for (const brand of brands) {
      const plugin = page.locator(`.plugin[data-plugin="${brand}"]`);
      await plugin.waitFor({timeout: WAIT});
      const module = (await plugin.locator(".module").textContent()).trim();

      // Attach: the reader appears.
      await plugin.locator("form.attach button").click();
      const reader = page.locator(`.reader[data-reader^="${module} "]`);
      await reader.waitFor({timeout: WAIT});
      readers[brand] = reader;
      check(await reader.locator(".capturing").isChecked(), `${brand}: capture is on`);

      // Place the synthetic finger: an image with its figures.
      await plugin.locator("li.device .place").click();
      await waitForImageAfter(page, reader, 0);
      const figures = await reader.locator("table.figures").textContent();
      for (const label of ["verdict", "marked pixels", "largest region", "minimum area", "coverage", "contrast",
        "orientation certainty", "ridge period", "centre offset"])
        check(figures.includes(label), `${brand}: the figures show ${label}`);
      check(figures.includes("finger") && !figures.includes("no finger"), `${brand}: the synthetic print is a finger`);
      await reader.locator(".finger.on").waitFor({timeout: WAIT});

      // The image keeps its aspect: the canvas has the frame's own size.
      const size = await reader.locator("canvas.image").evaluate(c => [c.width, c.height, c.clientWidth, c.clientHeight]);
      check(Math.abs(size[0] / size[1] - size[2] / size[3]) < 0.02, `${brand}: shown at the frame's aspect (${size})`);

      // The overlay changes the picture, and taking it away restores it.
      const plain = await canvasPicture(reader);
      await reader.locator(".overlay").check();
      const overlaid = await canvasPicture(reader);
      check(overlaid !== plain, `${brand}: the overlay changes the picture`);
      await reader.locator(".overlay").uncheck();
      check((await canvasPicture(reader)) === plain, `${brand}: without the overlay the picture is the image again`);
      const save = await reader.locator("a.save").getAttribute("href");
      check(save && save.includes("download=1"), `${brand}: the save link fetches the PNG`);
    }

    // An uploaded frame replaces the synthetic one (Nitgen: lift, then place the file).
    const nitgenPlugin = page.locator('.plugin[data-plugin="nitgen"]');
    const nitgen = readers.nitgen;
    await nitgenPlugin.locator("li.device .lift").click();
    await nitgen.locator(".finger:not(.on)").waitFor({timeout: WAIT});
    const before = await imageSequence(nitgen);
    await nitgenPlugin.locator("li.device input[type=file]").setInputFiles(fingerFile);
    await waitForImageAfter(page, nitgen, before);
    await nitgen.locator(".overlay").check();

    await page.screenshot({path: screenshot, fullPage: true});

    // Detach: every reader goes.
    for (const brand of brands) {
      await page.locator(`.plugin[data-plugin="${brand}"] li.device .detach`).click();
      await readers[brand].waitFor({state: "detached", timeout: WAIT});
    }
    await page.locator("#no-readers").waitFor({state: "visible", timeout: WAIT});
    const log = await page.locator("#log").textContent();
    for (const kind of ["reader-added", "finger-placed", "image", "reader-removed"])
      check(log.includes(kind), `the event log shows ${kind}`);
  } catch (error) {
    // What the page's own log says helps more than a selector that timed out.
    const log = page ? await page.locator("#log").textContent().catch(() => "") : "";
    failures.push(error.message + (log ? "\nthe page's event log, newest first:\n" + log : ""));
  } finally {
    await browser.close();
    const {code, signal} = await stopView(child);
    // A clean stop on Ctrl-C ends with the status of an interrupt.
    if (code !== 130) failures.push(`the view ended with status ${code} (signal ${signal}) on SIGINT`);
  }
  if (failures.length) throw new Error(failures.join("\n"));
}

try {
  await run();
  console.log("passed; screenshot " + screenshot);
} catch (error) {
  console.error("FAILED: " + error.message);
  process.exit(1);
}
