// Rules of the audit screen that need no component.

export const PAGE_SIZE = 20

const ACTIONS = new Set([
  'dns.create', 'dns.update', 'dns.delete', 'reconcile', 'reconcile.apply', 'reconcile.preview',
  'source.create', 'source.update', 'source.delete', 'sources.create', 'sources.sync',
  'sources.delete', 'provider.create', 'provider.update', 'provider.delete', 'providers.create',
  'providers.delete', 'credential.update', 'zone.change', 'zones.create', 'zones.update',
  'zones.delete', 'node_publication.change', 'node_records.update', 'ddns_record.change',
  'terminal_failure.unlock', 'login', 'logout', 'admin.setup', 'admin.password_change',
])

const RESOURCES = new Set([
  'dns', 'reconcile', 'source', 'provider', 'credential', 'zone', 'node_publication',
  'ddns_record', 'terminal_failure',
])

export const RESOURCE_FILTERS = [
  ['', 'audit.resourceAll'],
  ['dns', 'audit.resourceDns'],
  ['reconcile', 'audit.resourceReconcile'],
  ['node_publication', 'audit.resourceNodePublication'],
  ['ddns_record', 'audit.resourceDdnsRecord'],
  ['zone', 'audit.resourceZone'],
]

export const RESULT_FILTERS = [
  ['all', 'audit.filterAll'],
  ['succeeded', 'audit.filterSucceeded'],
  ['failed', 'audit.filterFailed'],
]

// The text of a stored action: its catalogue text, or the action itself.
export function actionText(action, t) {
  return ACTIONS.has(action) ? t(`audit.actions.${action.replaceAll('.', '_')}`) : action ?? ''
}

export function resourceText(resource, t) {
  if (!resource) return ''
  return RESOURCES.has(resource) ? t(`audit.resources.${resource}`) : resource
}

const CJK = /[\u4e00-\u9fa5]/
const LONG_HEX = /^[0-9a-f]{16,}$/i

// The target cell: { tech, note, hashAfter } where hashAfter tells that a
// "#" technical part follows the note.
export function targetCell(event, t) {
  const detail = typeof event.detail === 'string' ? event.detail : ''
  if (detail) {
    const open = detail.indexOf('（')
    if (open > 0 && detail.endsWith('）')) {
      return {
        tech: detail.slice(0, open).trim(),
        note: detail.slice(open + 1, -1).trim(),
        hashAfter: false,
      }
    }
    if (CJK.test(detail)) return { tech: '', note: detail, hashAfter: false }
    return { tech: detail, note: '', hashAfter: false }
  }
  const label = resourceText(event.resource, t)
  const id = event.resource_id ?? ''
  if (id === '' || id === 'local-admin') return { tech: '', note: label || '-', hashAfter: false }
  if (LONG_HEX.test(id)) return { tech: `#${id.slice(0, 6)}`, note: label, hashAfter: true }
  return { tech: id, note: '', hashAfter: false }
}

// Badge of an event's result.
export function resultBadge(result) {
  switch (result) {
    case 'succeeded':
      return { tone: 'green', key: 'audit.results.succeeded' }
    case 'partial':
      return { tone: 'orange', key: 'audit.results.partial' }
    case 'failed':
      return { tone: 'red', key: 'audit.results.failed' }
    case 'blocked':
    case 'conflict_blocked':
      return { tone: 'red', key: 'audit.results.conflictBlocked' }
    case 'skipped':
      return { tone: 'grey', key: 'audit.results.skipped' }
    default:
      return { tone: 'grey', text: result ?? '' }
  }
}

const DIFF_TONES = { create: 'green', update: 'blue', delete: 'red', conflict: 'orange' }

export function diffBadge(action) {
  const tone = DIFF_TONES[action]
  return tone ? { tone, key: `audit.diffActions.${action}` } : { tone: 'grey', text: action ?? '' }
}

// Every planned change of a preview, in zone and action order, and the
// zones that could not be planned.
export { previewRows as diffRows, previewFailures as diffFailures } from '../wizard/wizardRules.js'

export function pageCount(total) {
  return Math.max(1, Math.ceil((Number(total) || 0) / PAGE_SIZE))
}

// The list filter of a page.
export function listFilter({ result, resource, page }) {
  const filter = {}
  if (resource) filter.resource = resource
  if (result && result !== 'all') filter.result = result
  filter.limit = PAGE_SIZE
  filter.offset = (page - 1) * PAGE_SIZE
  return filter
}
