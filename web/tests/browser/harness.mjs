// Browser-test harness: starts the real program with a fresh data directory
// on a loopback port, the fake hub beside it, and a headless chromium that
// fails a test on any console error, page error or Content-Security-Policy
// violation.
import { chmod, mkdtemp, mkdir, readFile, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import {
  freePort,
  programPath,
  repoRoot,
  startAddressEcho,
  startChild,
  startFakeHub,
  stopChild,
  waitHealthy,
} from '../../../e2e/processes.mjs'

export {
  fakeHubPath,
  freePort,
  programPath,
  repoRoot,
  startAddressEcho,
  withTimeout,
} from '../../../e2e/processes.mjs'
export const browserPath = process.env.QUOREL_CHROMIUM || '/usr/bin/chromium'
export const screenshotDir = process.env.QUOREL_SCREENSHOT_DIR || join(repoRoot, 'web/test-results')

// One running system: program + fake hub + a browser context.
export class System {
  // tailscaleStatus: the JSON that a fake local Tailscale client prints for
  // "status --json" (the program finds it first on its PATH).
  constructor({ hubArgs = [], env = {}, tailscaleStatus } = {}) {
    this.hubArgs = hubArgs
    this.tailscaleStatus = tailscaleStatus
    this.extraEnv = env
    this.allowed = []
    this.problems = []
  }

  async start() {
    this.dir = await mkdtemp(join(tmpdir(), 'quorel-console-'))
    this.hub = await startFakeHub(this.hubArgs)
    this.port = await freePort()
    this.base = `http://127.0.0.1:${this.port}`
    await this.startProgram()
    this.context = await chromium.launchPersistentContext(join(this.dir, 'browser'), {
      executablePath: browserPath,
      headless: true,
      viewport: { width: 1280, height: 800 },
      locale: 'en-US',
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    })
    // Generous: the machine may be busy, and every wait ends at its event.
    this.context.setDefaultTimeout(30000)
    await this.context.addInitScript(() => {
      document.addEventListener('securitypolicyviolation', (e) => {
        console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`)
      })
    })
    this.page = this.context.pages()[0] || (await this.context.newPage())
    this.watch(this.page)
    return this
  }

  async startProgram() {
    const home = join(this.dir, 'home')
    await mkdir(home, { recursive: true })
    let path = process.env.PATH
    if (this.tailscaleStatus) {
      const bin = join(this.dir, 'bin')
      await mkdir(bin, { recursive: true })
      const client = join(bin, 'tailscale')
      await writeFile(client, `#!/bin/sh\ncat <<'STATUS'\n${JSON.stringify(this.tailscaleStatus)}\nSTATUS\n`)
      await chmod(client, 0o755)
      path = `${bin}:${path}`
    }
    // The work directory holds the configuration file and the logs.
    this.program = startChild(programPath, ['--workdir', this.dir], {
      PATH: path,
      HOME: home,
      XDG_CONFIG_HOME: join(home, '.config'),
      XDG_DATA_HOME: join(home, '.local/share'),
      QUOREL_HEADLESS: '1',
      QUOREL_HUB_URL: this.hub.url,
      TAMRIK_LISTEN_ADDR: `127.0.0.1:${this.port}`,
      TAMRIK_DATABASE_PATH: join(this.dir, 'quorel.db'),
      TAMRIK_OPEN_BROWSER: 'false',
      TAMRIK_UPDATE_CHECK_ENABLED: 'false',
      TAMRIK_SCHEDULER_INTERVAL: '1h',
      TAMRIK_LOG_LEVEL: 'debug',
      ...this.extraEnv,
    })
    await waitHealthy(this.base, this.program)
  }

  async stopProgram() {
    await stopChild(this.program)
  }

  // Ends the fake hub: its port is closed from then on, so every call of
  // the program to the hub (free zones' records among them) fails.
  async stopHub() {
    await stopChild(this.hub)
  }

  // Lets console errors that match the pattern pass (a 401 the test asks
  // for, a refused connection while the program is stopped).
  allowConsoleError(pattern) {
    this.allowed.push(pattern)
  }

  watch(page) {
    page.on('console', (msg) => {
      if (msg.type() !== 'error') return
      const url = msg.location()?.url ?? ''
      const text = `${msg.text()} ${url}`
      // A failed API answer is the console's to handle (it rejects the
      // call with its error); a failed page file is a fault.
      // The browser's own icon request beside an SVG file opened by open()
      // is no request of the console's.
      if (msg.text().startsWith('Failed to load resource') && /\/api\/v1\/|\/health|\/favicon\.ico$/.test(url)) return
      if (this.allowed.some((p) => p.test(text))) return
      this.problems.push(`console error: ${text}`)
    })
    page.on('pageerror', (err) => this.problems.push(`page error: ${err.message}`))
  }

  // Opens a console route ('/', '/zones?claim=1') afresh (the page is
  // reloaded, so the screen starts anew) and waits for the shell. lang
  // stores a language preference first.
  async open(route = '/', { lang } = {}) {
    // A plain file of the same origin first, so that the console itself
    // starts with a full load of the route.
    await this.page.goto(`${this.base}/favicon.svg`)
    if (lang) await this.page.evaluate((l) => localStorage.setItem('language', l), lang)
    await this.page.goto(`${this.base}/#${route}`)
    await this.page.waitForSelector('.app-frame, .login-screen')
    return this.page
  }

  // Calls the program's API directly (setting up data for a journey).
  async api(method, path, body) {
    const res = await fetch(`${this.base}${path}`, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(45000),
    })
    const text = await res.text()
    let json
    try {
      json = JSON.parse(text)
    } catch {
      json = undefined
    }
    if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`)
    return json
  }

  // A free subdomain claimed from the fake hub; answers the claim.
  async claimFree(prefix) {
    return this.api('POST', '/api/v1/hub/claim', { base_domain: 'free.example.test', prefix })
  }

  // A public-address source whose probe asks a loopback echo server.
  async addressSource(address, name = 'Home') {
    if (!this.echo) this.echo = await startAddressEcho(address)
    return this.api('POST', '/api/v1/sources', {
      type: 'wan-ip',
      name,
      enabled: true,
      config: {
        ipv4: { enabled: true, override: true, api_urls: [this.echo.url] },
        ipv6: { enabled: false, override: false, api_urls: [] },
      },
    })
  }

  async zoneNamed(name) {
    const { zones } = await this.api('GET', '/api/v1/zones')
    return zones.find((z) => z.name === name)
  }

  // Screenshots of the page as it stands in each language: the browser's
  // languages change under the "auto" preference, which the console
  // follows at once (the page must be open without a stored language);
  // English is restored afterwards.
  async screenshotsInEveryLanguage(name) {
    for (const lang of ['en', 'zh-CN', 'zh-TW']) {
      await this.setBrowserLanguage(lang)
      await this.screenshot(`${name}-${lang}`)
    }
    await this.setBrowserLanguage('en')
  }

  // Makes one of the console's locales the browser's only language and
  // waits until the console shows it (under the "auto" preference).
  async setBrowserLanguage(lang) {
    await this.page.evaluate((l) => {
      Object.defineProperty(navigator, 'languages', { value: [l], configurable: true })
      Object.defineProperty(navigator, 'language', { value: l, configurable: true })
      window.dispatchEvent(new Event('languagechange'))
    }, lang)
    await this.page.waitForFunction((l) => document.documentElement.lang === l, lang)
  }

  async screenshot(name) {
    await mkdir(screenshotDir, { recursive: true })
    await this.page.screenshot({ path: join(screenshotDir, `${name}.png`) })
  }

  // Throws the problems the page reported so far.
  check() {
    if (this.problems.length > 0) {
      const list = this.problems.splice(0)
      throw new Error(list.join('\n'))
    }
  }

  async stop() {
    try {
      await this.context?.close()
    } catch {
      // the browser is gone already
    }
    await stopChild(this.program)
    await stopChild(this.hub)
    await this.echo?.close()
    if (this.dir) await rm(this.dir, { recursive: true, force: true })
  }

  logs() {
    return `--- program ---\n${this.program?.output() ?? ''}\n--- fake hub ---\n${this.hub?.output() ?? ''}`
  }
}

// Runs fn with a started system, stopping it whatever happens; any page
// problem fails the test.
export async function withSystem(options, fn) {
  const sys = new System(options)
  try {
    await sys.start()
    await fn(sys)
    sys.check()
  } catch (err) {
    if (process.env.QUOREL_BROWSER_LOGS) console.error(sys.logs())
    throw err
  } finally {
    await sys.stop()
  }
}

export async function readJSON(path) {
  return JSON.parse(await readFile(path, 'utf8'))
}

export function assert(cond, message) {
  if (!cond) throw new Error(`assertion failed: ${message}`)
}

export function assertEqual(actual, expected, message) {
  const a = JSON.stringify(actual)
  const e = JSON.stringify(expected)
  if (a !== e) throw new Error(`${message}: got ${a}, want ${e}`)
}
