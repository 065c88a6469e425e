// The text a user sees for a failed call.
import { APIError } from './api/request.js'
import { hasKey, t } from './i18n/index.js'

const CAUSE_PATTERNS = [
  [/connection test requires a DNS zone/i, 'errors.provider_zone_required'],
  [/is not active or is not owned/i, 'errors.provider_domain_mismatch'],
  [/authentication failed/i, 'errors.provider_auth_failed'],
]

const CAUSE_PREFIXES = [
  /^apply\s+\S+\s+DNS record\s+"[^"]*"\s+"[^"]*"\s*:\s*/i,
  /^DNS record quota exceeded:\s*/i,
  /^DNS target IP policy rejected:\s*/i,
  /^tamrik_free(?:\s+[a-z_]+)*\s+error:\s*/i,
  /^(?:validation|conflict|permanent_provider|temporary) error:\s*/i,
]

const CJK = /[\u4e00-\u9fa5]/

// The server's cause without its technical prefixes; '' when what is left
// is not a user-facing (Chinese) text.
export function cleanCause(cause) {
  if (typeof cause !== 'string') return ''
  let text = cause.trim()
  for (const prefix of CAUSE_PREFIXES) text = text.replace(prefix, '')
  text = text.trim()
  return text !== '' && CJK.test(text) ? text : ''
}

const REASON_MAX_CHARS = 160

// A text followed by a short reason in full-width parentheses; the text
// alone when the reason is empty or longer than 160 characters.
function withReason(text, reason) {
  const trimmed = typeof reason === 'string' ? reason.trim() : ''
  if (trimmed === '' || [...trimmed].length > REASON_MAX_CHARS) return text
  return `${text}（${trimmed}）`
}

export function describeError(err) {
  if (err instanceof APIError) {
    const cause = err.detail?.cause
    if (typeof cause === 'string') {
      for (const [pattern, key] of CAUSE_PATTERNS) {
        if (pattern.test(cause) && hasKey(key)) return t(key)
      }
    }
    const cleaned = cleanCause(cause)
    if (cleaned) return cleaned
    if (err.code && hasKey(`errors.${err.code}`)) {
      const text = t(`errors.${err.code}`)
      if (err.code === 'PROVIDER_ERROR') return withReason(text, cause)
      return text
    }
  }
  if (err && typeof err === 'object' && err.message) {
    const key = `errors.${err.message}`
    return hasKey(key) ? t(key) : err.message
  }
  return String(err)
}

// describeError for a form whose validation refusals carry their reason
// only in the message (the web-access settings): a refusal that would read
// as the generic validation text is followed by the server's message.
export function describeErrorWithReason(err) {
  const text = describeError(err)
  if (!(err instanceof APIError) || err.code !== 'VALIDATION_ERROR') return text
  if (!hasKey('errors.VALIDATION_ERROR') || text !== t('errors.VALIDATION_ERROR')) return text
  const reason = typeof err.message === 'string' ? err.message.trim() : ''
  return reason === text ? text : withReason(text, reason)
}
