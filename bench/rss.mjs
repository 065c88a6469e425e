// The resident memory of a process, for the memory benchmarks.
import { readFileSync } from 'node:fs'

// VmRSS of the process in MiB; NaN once it is gone.
export function rssMiB(pid) {
  try {
    const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+) kB/)
    return m ? Number(m[1]) / 1024 : NaN
  } catch {
    return NaN
  }
}
