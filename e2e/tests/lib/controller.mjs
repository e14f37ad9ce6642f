// The controller page, driven the way a counsellor uses it.
import { launchBrowser, until } from './browser.mjs';

export class Controller {
  static async open(url) {
    const c = new Controller();
    c.browser = await launchBrowser();
    c.page = await c.browser.context.newPage();
    await c.page.goto(url);
    return c;
  }

  // Types what the agent's window shows, as read from it.
  async connect(accessNumber, password, opts = {}) {
    if (Object.keys(opts).length) {
      await this.page.evaluate(([a, p, o]) => nvr.connect(a, p, o), [accessNumber, password, opts]);
      return;
    }
    await this.page.fill('#code', accessNumber);
    await this.page.fill('#password', password);
    await this.page.click('#connect');
  }

  state() {
    return this.page.evaluate(() => nvr.state);
  }

  waitState(states, timeout = 30000) {
    const wanted = [].concat(states);
    return until(async () => {
      const s = await this.state();
      return wanted.includes(s) && s;
    }, { timeout, what: `controller state ${wanted.join('/')}` });
  }

  events() {
    return this.page.evaluate(() => nvr.events);
  }

  stats() {
    return this.page.evaluate(() => nvr.stats());
  }

  // Waits until the decoded video has the given size and has decoded a few frames.
  waitVideo(width, height, timeout = 30000) {
    return until(async () => {
      const s = await this.stats();
      return s && s.framesDecoded > 2 && s.videoWidth === width && s.videoHeight === height && s;
    }, { timeout, what: `decoded video of ${width}x${height}` });
  }

  sample(x, y) {
    return this.page.evaluate(([px, py]) => nvr.sampleVideo(px, py), [x, y]);
  }

  // The page point over display pixel (x, y) of the shown video.
  async pointOver(x, y) {
    const { box, w } = await this.page.evaluate(() => {
      const v = document.querySelector('#video');
      const r = v.getBoundingClientRect();
      return { box: { x: r.x, y: r.y, width: r.width }, w: v.videoWidth };
    });
    if (!w) throw new Error('no decoded video to point at');
    const scale = box.width / w;
    return { x: box.x + (x + 0.5) * scale, y: box.y + (y + 0.5) * scale };
  }

  async close() {
    await this.browser.close();
  }
}

export const colourNear = (rgb, want, tolerance = 60) =>
  Array.isArray(rgb) && rgb.every((v, i) => Math.abs(v - want[i]) <= tolerance);
