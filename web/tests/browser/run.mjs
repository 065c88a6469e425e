// Runs the browser tests: every tests/browser/*.test.mjs exports `tests`, a
// list of { name, run }. An argument (or QUOREL_BROWSER_FILTER) keeps only
// the tests whose "file: name" contains it.
import { access, readdir } from 'node:fs/promises'
import { dirname, join } from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'
import { cpus } from 'node:os'
import { fakeHubPath, programPath, withTimeout } from './harness.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const filter = process.argv[2] || process.env.QUOREL_BROWSER_FILTER || ''
const perTestMs = Number(process.env.QUOREL_BROWSER_TEST_TIMEOUT_MS || 120000)

for (const path of [programPath, fakeHubPath]) {
  try {
    await access(path)
  } catch {
    console.error(`browser tests: ${path} is missing; build the program first (scripts/test builds it)`)
    process.exit(1)
  }
}

const files = (await readdir(here)).filter((f) => f.endsWith('.test.mjs')).sort()
const queue = []
for (const file of files) {
  const mod = await import(pathToFileURL(join(here, file)).href)
  for (const test of mod.tests) {
    const label = `${file.replace('.test.mjs', '')}: ${test.name}`
    if (!filter || label.includes(filter)) queue.push({ label, test })
  }
}

// Every test starts a system of its own, so a few run side by side.
const jobs = Math.max(1, Number(process.env.QUOREL_BROWSER_JOBS || Math.min(4, Math.floor(cpus().length / 2))))
let passed = 0
const failed = []
const started = Date.now()
async function worker() {
  for (let next = queue.shift(); next; next = queue.shift()) {
    const { label, test } = next
    const t0 = Date.now()
    try {
      await withTimeout(test.run(), perTestMs, label)
      passed += 1
      console.log(`ok    ${label} (${Date.now() - t0} ms)`)
    } catch (err) {
      failed.push(label)
      console.log(`FAIL  ${label} (${Date.now() - t0} ms)\n${err?.stack || err}`)
    }
  }
}
await Promise.all(Array.from({ length: jobs }, worker))
console.log(`browser tests: ${passed} passed, ${failed.length} failed in ${((Date.now() - started) / 1000).toFixed(1)} s`)
if (failed.length > 0) {
  for (const f of failed) console.log(`  failed: ${f}`)
  process.exit(1)
}
if (passed === 0) {
  console.log('browser tests: no test ran')
  process.exit(1)
}
process.exit(0)
