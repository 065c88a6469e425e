// A DDNS record deleted while an apply creates its record at the hub: the
// hub has made the record and its answer is held back until the delete
// was sent to the program. Round after round, once both answered, nothing
// is left of the deleted record: no record at the hub, no managed row in
// the program's database.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { join } from 'node:path'
import { test } from 'node:test'
import { promisify } from 'node:util'
import { FREE_BASE, withSystem, withTimeout } from './system.mjs'

const zone = `race.${FREE_BASE}`
const ROUNDS = 50

// The managed rows in the program's database, read as any other reader
// of the file would.
async function managedRows(sys) {
  const db = join(sys.work, 'data', 'quorel.db')
  const { stdout } = await promisify(execFile)('sqlite3', [db, 'SELECT owner_id, name FROM managed_dns_records'])
  return stdout.split('\n').filter((line) => line !== '')
}

test(`${ROUNDS} DDNS records deleted during applies leave nothing published`, { timeout: 600000 }, () =>
  withSystem({}, async (sys) => {
    const claim = await sys.api('POST', '/api/v1/hub/claim', { base_domain: FREE_BASE, prefix: 'race' })
    assert.equal(claim.fqdn, zone)
    const zoneID = claim.provider.created_zone.id
    const source = await sys.addressSource()
    // The first apply probes the address the records publish.
    const first = await sys.api('POST', '/api/v1/reconcile/apply', { sync_sources: true })
    assert.equal(first.error_count, 0, JSON.stringify(first))

    for (let round = 0; round < ROUNDS; round++) {
      const name = `r${round}.${zone}`
      const record = await sys.api('POST', '/api/v1/dns/records/ddns', {
        source_id: source.id,
        zone_id: zoneID,
        record_name: name,
        record_type: 'A',
        ttl: 0,
        enabled: true,
      })
      const reached = sys.hub.holdNext('POST', '/v1/records')
      const apply = sys.request('POST', '/api/v1/reconcile/apply', { body: { sync_sources: false } })
      const made = await withTimeout(reached, 60000, `round ${round}: record creation at the hub`)
      assert.equal(made.status, 201)
      assert.equal(made.json.record.fqdn, name)
      const deleted = sys.request('DELETE', `/api/v1/dns/records/ddns/${record.id}`, { onSent: made.release })
      const [applied, answer] = await Promise.all([apply, deleted])

      assert.equal(applied.status, 200, `round ${round}: apply ${applied.text}`)
      assert.equal(answer.status, 200, `round ${round}: delete ${answer.text}`)
      assert.deepEqual(answer.json, { status: 'deleted', id: record.id }, `round ${round}`)
      assert.deepEqual(await managedRows(sys), [], `round ${round}: managed rows`)
      assert.deepEqual(await sys.hub.records(), [], `round ${round}: records at the hub`)
    }
  }),
)
