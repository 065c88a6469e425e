// The whole-system fixture: the real program started headless in a
// temporary work directory on a loopback port, with everything outside it
// faked on 127.0.0.1 as separate processes or servers of this process: the
// free-subdomain hub (the standalone fake hub program, reached through a
// forwarding server that can hold a reply back), a public-address echo
// server and a scripted local Tailscale client first on the PATH.
import { execFile } from 'node:child_process'
import { chmod, mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises'
import { createServer as createHTTPServer, request as httpRequest } from 'node:http'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import {
  freePort,
  programPath,
  startAddressEcho,
  startChild,
  startFakeHub,
  stopChild,
  waitHealthy,
} from './processes.mjs'

export { fakeHubPath, freePort, programPath, repoRoot, startAddressEcho, withTimeout } from './processes.mjs'

// The devices the scripted local Tailscale client reports.
export const tailnet = {
  BackendState: 'Running',
  MagicDNSSuffix: 'tail1234.ts.net',
  Self: { ID: 'nSelf', HostName: 'desk', DNSName: 'desk.tail1234.ts.net.', TailscaleIPs: ['100.64.0.1'], Online: true },
  Peer: {
    k1: { ID: 'nNas', DNSName: 'nas.tail1234.ts.net.', TailscaleIPs: ['100.64.0.2'], Online: true },
    k2: { ID: 'nPi', DNSName: 'pi.tail1234.ts.net.', TailscaleIPs: ['100.64.0.3'], Online: true },
  },
}

export const FREE_BASE = 'free.example.test'

// One HTTP exchange with full control of the headers (Host included);
// onSent is called once the whole request was handed to the connection.
// Answers { status, headers, text, json }.
export function http(url, { method = 'GET', headers = {}, body, timeoutMs = 60000, onSent } = {}) {
  return new Promise((ok, fail) => {
    const payload = body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body)
    const all = { ...headers }
    if (payload !== undefined) {
      if (!Object.keys(all).some((h) => h.toLowerCase() === 'content-type')) all['Content-Type'] = 'application/json'
      all['Content-Length'] = Buffer.byteLength(payload)
    }
    const req = httpRequest(url, { method, headers: all, timeout: timeoutMs }, (res) => {
      const parts = []
      res.on('data', (d) => parts.push(d))
      res.on('error', fail)
      res.on('end', () => {
        const text = Buffer.concat(parts).toString('utf8')
        let json
        try {
          json = JSON.parse(text)
        } catch {
          json = undefined
        }
        ok({ status: res.statusCode, headers: res.headers, text, json })
      })
    })
    req.on('timeout', () => req.destroy(new Error(`${method} ${url}: no answer after ${timeoutMs} ms`)))
    req.on('error', fail)
    if (onSent) req.on('finish', onSent)
    if (payload !== undefined) req.write(payload)
    req.end()
  })
}

// The fake hub program, with a forwarding server in front of it. The
// program talks to the forwarding server; a test may ask it to pass one
// request of a method and path on to the hub and then hold the hub's
// answer back (the hub has done the work, the program has not heard of it
// yet), for good or until the test releases it.
export class Hub {
  async start() {
    this.proc = await startFakeHub()
    this.upstream = this.proc.url
    this.tokens = new Set()
    this.holds = []
    this.held = []
    this.delays = []
    this.server = createHTTPServer((req, res) => this.forward(req, res))
    await new Promise((ok) => this.server.listen(0, '127.0.0.1', ok))
    this.url = `http://127.0.0.1:${this.server.address().port}`
    return this
  }

  async forward(req, res) {
    const parts = []
    for await (const d of req) parts.push(d)
    const body = Buffer.concat(parts).toString('utf8')
    const auth = req.headers.authorization || ''
    if (auth.startsWith('Bearer ')) this.tokens.add(auth.slice(7).trim())
    const headers = {}
    for (const name of ['authorization', 'content-type', 'idempotency-key', 'user-agent', 'accept']) {
      if (req.headers[name]) headers[name] = req.headers[name]
    }
    let answer
    try {
      answer = await http(`${this.upstream}${req.url}`, {
        method: req.method,
        headers,
        body: body === '' ? undefined : body,
      })
    } catch (err) {
      res.writeHead(502, { 'Content-Type': 'text/plain' })
      res.end(String(err))
      return
    }
    const path = req.url.split('?')[0]
    const delay = this.delays.find((d) => d.method === req.method && path.startsWith(d.path))
    if (delay) await new Promise((ok) => setTimeout(ok, delay.ms))
    const hold = this.holds.findIndex((h) => h.method === req.method && path.startsWith(h.path))
    const send = () => {
      res.writeHead(answer.status, { 'Content-Type': answer.headers['content-type'] || 'application/json' })
      res.end(answer.text)
    }
    if (hold >= 0) {
      const [h] = this.holds.splice(hold, 1)
      this.held.push(res)
      const release = () => {
        const at = this.held.indexOf(res)
        if (at < 0) return
        this.held.splice(at, 1)
        send()
      }
      h.reached({ method: req.method, path, body, status: answer.status, json: answer.json, release })
      return
    }
    send()
  }

  // The next request of this method whose path starts with path is done by
  // the hub but its answer does not reach the program. Resolves with what
  // the hub answered, once that happened, and release(), which sends the
  // answer on (without it, the answer never arrives).
  holdNext(method, path) {
    return new Promise((reached) => this.holds.push({ method, path, reached }))
  }

  // Every later answer to a request of this method whose path starts with
  // path reaches the program ms late (a slow hub).
  delayEvery(method, path, ms) {
    this.delays.push({ method, path, ms })
  }

  // Every record the hub keeps, over every lease the program used so far.
  async records() {
    const all = []
    for (const token of this.tokens) {
      const r = await http(`${this.upstream}/v1/records`, { headers: { Authorization: `Bearer ${token}` } })
      if (r.status === 200) all.push(...r.json.records)
    }
    return all
  }

  async stop() {
    for (const res of this.held.splice(0)) res.destroy()
    if (this.server) {
      this.server.closeAllConnections()
      await new Promise((ok) => this.server.close(ok))
    }
    await stopChild(this.proc)
  }
}

// One system: the program, the fake hub behind its forwarding server, an
// address echo and a scripted local Tailscale client.
export class System {
  constructor({ address = '203.0.113.7', tailscaleStatus = tailnet } = {}) {
    this.address = address
    this.tailscaleStatus = tailscaleStatus
  }

  async start() {
    this.dir = await mkdtemp(join(tmpdir(), 'quorel-e2e-'))
    this.home = join(this.dir, 'home')
    this.work = join(this.dir, 'work')
    const bin = join(this.dir, 'bin')
    await mkdir(this.home, { recursive: true })
    await mkdir(this.work, { recursive: true })
    await mkdir(bin, { recursive: true })
    const client = join(bin, 'tailscale')
    await writeFile(client, `#!/bin/sh\ncat <<'STATUS'\n${JSON.stringify(this.tailscaleStatus)}\nSTATUS\n`)
    await chmod(client, 0o755)
    this.path = `${bin}:${process.env.PATH}`
    this.hub = await new Hub().start()
    this.echo = await startAddressEcho(this.address)
    this.port = await freePort()
    this.base = `http://127.0.0.1:${this.port}`
    await this.startProgram()
    return this
  }

  // The environment of the program and of the command-line client: a home
  // of its own and nothing that reaches outside the machine.
  env(extra = {}) {
    return {
      PATH: this.path,
      HOME: this.home,
      XDG_CONFIG_HOME: join(this.home, '.config'),
      XDG_DATA_HOME: join(this.home, '.local/share'),
      QUOREL_HUB_URL: this.hub.url,
      ...extra,
    }
  }

  async startProgram() {
    this.program = startChild(
      programPath,
      ['--headless', '--workdir', this.work],
      this.env({
        TAMRIK_LISTEN_ADDR: `127.0.0.1:${this.port}`,
        TAMRIK_OPEN_BROWSER: 'false',
        TAMRIK_UPDATE_CHECK_ENABLED: 'false',
        TAMRIK_SCHEDULER_INTERVAL: '1h',
        TAMRIK_LOG_LEVEL: 'debug',
      }),
      { cwd: this.work },
    )
    await waitHealthy(this.base, this.program, 30000)
  }

  // Ends the program with SIGKILL, as a crash or power cut would.
  async kill() {
    return stopChild(this.program, 'SIGKILL')
  }

  async stopProgram() {
    return stopChild(this.program)
  }

  // One API request on the main listener (a loopback caller, so no login
  // is needed until local protection is on). Answers { status, headers,
  // text, json }.
  request(method, path, options = {}) {
    return http(`${this.base}${path}`, { method, ...options })
  }

  // An API request that must succeed; answers the JSON body.
  async api(method, path, body, headers = {}) {
    const r = await this.request(method, path, { body, headers })
    if (r.status < 200 || r.status > 299) throw new Error(`${method} ${path}: ${r.status} ${r.text}`)
    return r.json
  }

  // Runs the command-line client as a user would, in the work directory
  // (it finds the running instance through data/cli.json there). Answers
  // { code, stdout, stderr }.
  cli(args, { env = {} } = {}) {
    return new Promise((ok) => {
      execFile(
        programPath,
        args,
        { cwd: this.work, env: this.env(env), timeout: 60000, maxBuffer: 8 << 20 },
        (err, stdout, stderr) => {
          ok({ code: err ? (typeof err.code === 'number' ? err.code : -1) : 0, stdout, stderr })
        },
      )
    })
  }

  // A command that must succeed; with --json among args, answers the
  // parsed output, else the text.
  async cliOk(args, options) {
    const r = await this.cli(args, options)
    if (r.code !== 0) throw new Error(`quorel ${args.join(' ')}: exit ${r.code}\n${r.stdout}${r.stderr}`)
    return args.includes('--json') ? JSON.parse(r.stdout) : r.stdout
  }

  // A public-address source whose probe asks the loopback echo server (the
  // program's built-in probe addresses are public services).
  addressSource(name = 'Home') {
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

  // The end of the program's and the fake hub's output.
  logs() {
    const tail = (text) => (text.length > 12000 ? `...${text.slice(-12000)}` : text)
    return `--- program ---\n${tail(this.program?.output() ?? '')}\n--- fake hub ---\n${tail(this.hub?.proc?.output() ?? '')}`
  }

  async stop() {
    await stopChild(this.program)
    await this.hub?.stop()
    await this.echo?.close()
    if (this.dir) await rm(this.dir, { recursive: true, force: true })
  }
}

// Runs fn with a started system and stops it whatever happens; the
// program's output is shown when fn fails.
export async function withSystem(options, fn) {
  const sys = new System(options)
  try {
    await sys.start()
    await fn(sys)
  } catch (err) {
    console.error(sys.logs())
    throw err
  } finally {
    await sys.stop()
  }
}

// The error body's code and message.
export function errorOf(r) {
  return { status: r.status, code: r.json?.error?.code, message: r.json?.error?.message }
}
