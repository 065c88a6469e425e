// The resident memory of the program that bench/parallel_soak.mjs drives,
// without changing that script: loaded before it with
//
//   node --import ./bench/soak_memory.mjs bench/parallel_soak.mjs [seconds]
//
// it reads the RSS (VmRSS) of every program the soak starts (a child
// started with --headless) once a second and reports:
//   - the first program's peak during the run and its RSS when the run
//     ends (the soak's stop signal);
//   - the same program after 60 s without requests: the soak's stop
//     signal is held back for that long (and then sent, with SIGKILL 10 s
//     later should the program not end);
//   - the second program (the soak's restart on the same work folder)
//     when the soak stops it, after it has read the DDNS record and
//     provider lists once: what a fresh start reaches with the same data;
//   - the ratio of the idle figure to the fresh start's.
// QUOREL_SOAK_IDLE_SECONDS sets the idle time (default 60).
import { ChildProcess } from 'node:child_process'
import { rssMiB } from './rss.mjs'

const idleMs = Number(process.env.QUOREL_SOAK_IDLE_SECONDS ?? 60) * 1000

const mib = (v) => `${v.toFixed(0)} MiB`
const say = (text) => console.log(`[memory] ${text}`)

const programs = [] // { child, peak, timer, held }
const figures = {}

const spawn = ChildProcess.prototype.spawn
ChildProcess.prototype.spawn = function (options) {
  const result = spawn.call(this, options)
  if (this.spawnargs.includes('--headless') && this.pid) {
    const entry = { child: this, peak: 0, held: false }
    entry.timer = setInterval(() => {
      const v = rssMiB(this.pid)
      if (v > entry.peak) entry.peak = v
    }, 1000)
    entry.timer.unref()
    this.once('exit', () => clearInterval(entry.timer))
    programs.push(entry)
  }
  return result
}

const kill = ChildProcess.prototype.kill
ChildProcess.prototype.kill = function (signal = 'SIGTERM') {
  const index = programs.findIndex((p) => p.child === this)
  if (index < 0 || this.exitCode !== null || this.signalCode !== null) return kill.call(this, signal)
  const entry = programs[index]
  if (entry.held) return true // the held stop sends its own signals
  if (index === 0 && signal === 'SIGTERM') {
    entry.held = true
    figures.end = rssMiB(this.pid)
    say(`first program: RSS peak ${mib(Math.max(entry.peak, figures.end))}, at the end of the run ${mib(figures.end)}`)
    say(`holding its stop for ${idleMs / 1000} s without requests`)
    setTimeout(() => {
      figures.idle = rssMiB(this.pid)
      say(`first program after ${idleMs / 1000} s idle: RSS ${mib(figures.idle)}`)
      kill.call(this, 'SIGTERM')
      const force = setTimeout(() => kill.call(this, 'SIGKILL'), 10000)
      this.once('exit', () => clearTimeout(force))
    }, idleMs)
    return true
  }
  if (index === 1 && signal === 'SIGTERM') {
    figures.fresh = rssMiB(this.pid)
    say(`second program (fresh start on the same data, after reading both lists once): RSS ${mib(figures.fresh)}`)
    if (figures.idle > 0) say(`idle after the soak / fresh start: ${(figures.idle / figures.fresh).toFixed(2)}`)
  }
  return kill.call(this, signal)
}
