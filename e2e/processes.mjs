// The pieces that start the real program and its loopback fakes, shared by
// the whole-system tests and the console's browser tests; Node's own
// modules only. Every child started here is killed when this process ends.
import { spawn } from 'node:child_process'
import { createServer as createHTTPServer } from 'node:http'
import { createServer } from 'node:net'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

const here = dirname(fileURLToPath(import.meta.url))
export const repoRoot = resolve(here, '..')

export const programPath = process.env.QUOREL_PROGRAM || join(repoRoot, 'build/ci/cmd/tamrik/quorel')
export const fakeHubPath =
  process.env.QUOREL_FAKEHUB || join(dirname(dirname(dirname(programPath))), 'internal/testing/fakehub/fakehub')

const children = new Set()

function killAll() {
  for (const child of children) {
    try {
      child.kill('SIGKILL')
    } catch {
      // already gone
    }
  }
}
process.on('exit', killAll)
for (const sig of ['SIGINT', 'SIGTERM']) {
  process.on(sig, () => {
    killAll()
    process.exit(130)
  })
}

export function freePort(host = '127.0.0.1') {
  return new Promise((ok, fail) => {
    const srv = createServer()
    srv.on('error', fail)
    srv.listen(0, host, () => {
      const { port } = srv.address()
      srv.close(() => ok(port))
    })
  })
}

export async function withTimeout(promise, ms, what) {
  let timer
  const limit = new Promise((_, fail) => {
    timer = setTimeout(() => fail(new Error(`${what}: no result after ${ms} ms`)), ms)
  })
  try {
    return await Promise.race([promise, limit])
  } finally {
    clearTimeout(timer)
  }
}

// A child process with the environment env (and further spawn options),
// whose output is kept for the failure report.
export function startChild(path, args, env, options = {}) {
  const child = spawn(path, args, { ...options, env, stdio: ['ignore', 'pipe', 'pipe'] })
  children.add(child)
  const out = []
  child.stdout.on('data', (d) => out.push(d))
  child.stderr.on('data', (d) => out.push(d))
  const exited = new Promise((ok) => child.on('exit', (code, signal) => ok({ code, signal })))
  exited.then(() => children.delete(child))
  return { child, output: () => Buffer.concat(out).toString('utf8'), exited }
}

// The environment of a program started with its own home folder (nothing
// of the user's configuration or data read), with the hub at hubURL.
export function homeEnv(home, hubURL) {
  return {
    PATH: process.env.PATH,
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_HOME: join(home, '.local/share'),
    QUOREL_HUB_URL: hubURL,
  }
}

export function running(proc) {
  return Boolean(proc) && proc.child.exitCode === null && proc.child.signalCode === null
}

// Ends the child with signal (SIGKILL after 10 s); answers how it exited.
export async function stopChild(proc, signal = 'SIGTERM') {
  if (!running(proc)) return proc ? proc.exited : undefined
  proc.child.kill(signal)
  const timer = setTimeout(() => proc.child.kill('SIGKILL'), 10000)
  const result = await proc.exited
  clearTimeout(timer)
  return result
}

// The standalone fake hub program; answers its process with the url it
// serves at.
export async function startFakeHub(args = []) {
  const proc = startChild(fakeHubPath, args, { PATH: process.env.PATH })
  const url = await withTimeout(
    new Promise((ok, fail) => {
      let text = ''
      proc.child.stdout.on('data', (d) => {
        text += d.toString('utf8')
        const m = text.match(/QUOREL_HUB_URL=(\S+)/)
        if (m) ok(m[1])
      })
      proc.exited.then(() => fail(new Error(`fake hub exited: ${proc.output()}`)))
    }),
    10000,
    'fake hub start',
  )
  return { ...proc, url }
}

// Waits until the program started as proc answers its readiness check at
// base (which needs no login, also with local password protection on), for
// at most ms.
export async function waitHealthy(base, proc, ms = 20000) {
  const deadline = Date.now() + ms
  for (;;) {
    if (!running(proc)) throw new Error(`program exited at start:\n${proc.output()}`)
    try {
      const res = await fetch(`${base}/health/ready`, { signal: AbortSignal.timeout(1000) })
      if (res.ok) return
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) throw new Error(`program not healthy after ${ms / 1000} s:\n${proc.output()}`)
    await new Promise((r) => setTimeout(r, 100))
  }
}

// A loopback server answering every request with an address text, as a
// public-address echo service does; the answer follows echo.address.
export async function startAddressEcho(address) {
  const echo = { address }
  const server = createHTTPServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/plain' })
    res.end(`${echo.address}\n`)
  })
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok))
  echo.url = `http://127.0.0.1:${server.address().port}/ip`
  echo.close = () => {
    server.closeAllConnections()
    return new Promise((ok) => server.close(ok))
  }
  return echo
}
