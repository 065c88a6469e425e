// Deletes that meet a run and the program's stop.
//
// A source or a DDNS record deleted while an apply holds the engine (its
// listing at the hub held back) and the program gets SIGTERM: the delete
// either removes the record or leaves its owner in place, a clean answer
// never comes while the record is still at the hub, and after a restart
// and an apply nothing of a deleted owner stays published.
//
// A zone or a free-subdomain account deleted while an apply creates a
// record in it (the hub's answer held back until the delete was sent):
// the run ends as it would have alone, without a foreign-key failure, and
// the delete then removes the zone's rows.
import assert from 'node:assert/strict'
import { test } from 'node:test'
import { FREE_BASE, withSystem, withTimeout } from './system.mjs'

const ROUNDS = 3

// Whether the hub holds a record of this name.
async function published(sys, name) {
  return (await sys.hub.records()).some((r) => r.fqdn === name)
}

// A DDNS record of the source's address, enabled.
function ddnsRecord(sys, sourceID, zoneID, name) {
  return sys.api('POST', '/api/v1/dns/records/ddns', {
    source_id: sourceID,
    zone_id: zoneID,
    record_name: name,
    record_type: 'A',
    ttl: 0,
    enabled: true,
  })
}

// An answer, or the connection's failure (the program may close it as it
// stops).
function settle(promise) {
  return promise.then(
    (r) => r,
    (err) => ({ status: 0, text: String(err) }),
  )
}

test('deletes sent as the program stops remove the record or leave the owner', { timeout: 600000 }, () =>
  withSystem({}, async (sys) => {
    const zone = `stop.${FREE_BASE}`
    const claim = await sys.api('POST', '/api/v1/hub/claim', { base_domain: FREE_BASE, prefix: 'stop' })
    const zoneID = claim.provider.created_zone.id
    const seen = {}
    for (const kind of ['source', 'ddns']) {
      for (let round = 0; round < ROUNDS; round++) {
        const what = `${kind} round ${round}`
        const source = await sys.addressSource(`Home ${kind} ${round}`)
        const name = `${kind}${round}.${zone}`
        const record = await ddnsRecord(sys, source.id, zoneID, name)
        const first = await sys.api('POST', '/api/v1/reconcile/apply', { sync_sources: true })
        assert.equal(first.error_count, 0, `${what}: ${JSON.stringify(first)}`)
        assert.ok(await published(sys, name), `${what}: published before the delete`)

        const path = kind === 'source' ? `/api/v1/sources/${source.id}` : `/api/v1/dns/records/ddns/${record.id}`
        const listing = sys.hub.holdNext('GET', '/v1/records')
        const apply = settle(sys.request('POST', '/api/v1/reconcile/apply', { body: { sync_sources: false } }))
        const held = await withTimeout(listing, 60000, `${what}: listing at the hub`)
        let deleting
        await new Promise((sent) => {
          deleting = settle(sys.request('DELETE', path, { onSent: sent }))
        })
        const stopped = sys.stopProgram()
        held.release()
        const [answer] = await Promise.all([deleting, apply])
        const exit = await stopped
        assert.equal(exit.code, 0, `${what}: exit ${JSON.stringify(exit)}`)

        const clean = answer.status === 200 && answer.json?.cleanup_error === undefined
        if (clean) assert.equal(await published(sys, name), false, `${what}: clean answer ${answer.text}`)
        if (answer.status !== 200) {
          assert.ok([0, 503].includes(answer.status), `${what}: ${answer.status} ${answer.text}`)
        }
        if (answer.status === 503) assert.match(answer.text, /nothing was deleted/, `${what}: ${answer.text}`)
        const branch = answer.status === 200 ? (clean ? 'deleted' : 'left behind') : `not deleted (${answer.status})`
        seen[branch] = (seen[branch] ?? 0) + 1

        await sys.startProgram()
        const owner = await sys.request('GET', path)
        if (answer.status === 200) assert.equal(owner.status, 404, `${what}: owner after the restart`)
        const after = await sys.api('POST', '/api/v1/reconcile/apply', { sync_sources: false })
        assert.equal(after.error_count, 0, `${what}: ${JSON.stringify(after)}`)
        if (owner.status === 200) {
          const again = await sys.request('DELETE', path)
          assert.equal(again.status, 200, `${what}: delete after the restart ${again.text}`)
          assert.equal(again.json.cleanup_error, undefined, `${what}: ${again.text}`)
        }
        assert.equal(await published(sys, name), false, `${what}: published after the restart`)
      }
    }
    console.log(`deletes as the program stops: ${JSON.stringify(seen)}`)
  }),
)

test('zone and account deletes wait for the run creating a record in them', { timeout: 600000 }, () =>
  withSystem({}, async (sys) => {
    const source = await sys.addressSource()
    for (const kind of ['zone', 'provider']) {
      for (let round = 0; round < ROUNDS; round++) {
        const what = `${kind} round ${round}`
        const prefix = `${kind}${round}`
        const claim = await sys.api('POST', '/api/v1/hub/claim', { base_domain: FREE_BASE, prefix })
        const zoneID = claim.provider.created_zone.id
        const name = `home.${prefix}.${FREE_BASE}`
        await ddnsRecord(sys, source.id, zoneID, name)
        const reached = sys.hub.holdNext('POST', '/v1/records')
        const apply = sys.request('POST', '/api/v1/reconcile/apply', { body: { sync_sources: round === 0 } })
        const made = await withTimeout(reached, 60000, `${what}: record creation at the hub`)
        assert.equal(made.status, 201)
        const path = kind === 'zone' ? `/api/v1/zones/${zoneID}` : `/api/v1/providers/${claim.provider.id}`
        const deleted = sys.request('DELETE', path, { onSent: made.release })
        const [applied, answer] = await Promise.all([apply, deleted])

        assert.equal(applied.status, 200, `${what}: apply ${applied.text}`)
        assert.equal(applied.json.status, 'succeeded', `${what}: apply ${applied.text}`)
        assert.equal(applied.json.error_count, 0, `${what}: apply ${applied.text}`)
        assert.equal(answer.status, 200, `${what}: delete ${answer.text}`)
        assert.deepEqual(answer.json, { deleted: true })
        const zones = await sys.api('GET', '/api/v1/zones')
        assert.equal(zones.zones.filter((z) => z.id === zoneID).length, 0, `${what}: zone listed`)
      }
    }
  }),
)
