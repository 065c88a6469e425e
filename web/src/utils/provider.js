// Provider types, their labels and the names providers are shown with.

export const FREE_PROVIDER_TYPE = 'tamrik_free'

// Types offered for new credentials, in the platform list's order.
export const PLATFORM_TYPES = [
  'kuzno',
  'drusel',
  'gomiri',
  'cloudflare',
  'alidns',
  'dnspod',
  'tencentcloud',
  'huawei',
  'baidu',
  'cloudns',
  'godaddy',
  'porkbun',
  'spaceship',
]

const KNOWN_TYPES = new Set([...PLATFORM_TYPES, FREE_PROVIDER_TYPE])

// Types whose credential is a token alone (no ID field).
export const usesAccessID = (type) => type !== 'cloudflare'

// The label of a type's credential field: field "id" or "secret".
export const credentialLabel = (type, field, t) => t(`providers.form.fields.${type}.${field}`)

export function providerLabel(type, t) {
  if (!type) return ''
  const lower = String(type).toLowerCase()
  return KNOWN_TYPES.has(lower) ? t(`providerLabels.${lower}`) : type
}

export function providerDisplayName(name, type, t) {
  const label = providerLabel(type, t)
  if (String(type).toLowerCase() === FREE_PROVIDER_TYPE) return label
  const trimmed = (name ?? '').trim()
  if (!trimmed) return label
  if (!label) return trimmed
  const lowerName = trimmed.toLowerCase()
  if (lowerName.includes(String(type).toLowerCase()) || lowerName.includes(label.toLowerCase())) return trimmed
  return `${trimmed} · ${label}`
}

// The name a new provider gets when the user leaves it blank.
export function defaultProviderName(type, rootDomain) {
  return `${String(type).toUpperCase()} (${rootDomain})`
}

// New credentials as the add-domain dialog and the wizard take them: a form
// of platform, providerName, accessID, secret, rootDomain and prefix.
export function credentialsMissing(form) {
  return !form.secret.trim() || (usesAccessID(form.platform) && !form.accessID.trim())
}

// The body that saves the form's credentials together with its root domain.
export function newProviderBody(form) {
  const type = form.platform
  const root = form.rootDomain.trim()
  const prefix = form.prefix.trim()
  const body = {
    name: form.providerName.trim() || defaultProviderName(type, root),
    type,
    api_token: form.secret.trim(),
    domain: root,
    enabled: true,
  }
  if (usesAccessID(type)) body.id = form.accessID.trim()
  if (prefix) body.record_prefix = prefix
  return body
}

export const isFreeProvider = (provider) => provider?.type === FREE_PROVIDER_TYPE
