// Browser storage that never throws: a refused or broken store reads as
// empty and drops writes.

function store(kind) {
  try {
    return kind === 'session' ? window.sessionStorage : window.localStorage
  } catch {
    return null
  }
}

export function readItem(kind, key) {
  try {
    const s = store(kind)
    return s ? s.getItem(key) : null
  } catch {
    return null
  }
}

export function writeItem(kind, key, value) {
  try {
    const s = store(kind)
    if (s) s.setItem(key, value)
  } catch {
    // The write is lost; the console keeps working.
  }
}

// A stored JSON array, or [] when it is missing, malformed or not an array.
export function readArray(kind, key) {
  const raw = readItem(kind, key)
  if (raw == null) return []
  try {
    const value = JSON.parse(raw)
    return Array.isArray(value) ? value : []
  } catch {
    return []
  }
}

export function writeArray(kind, key, values) {
  writeItem(kind, key, JSON.stringify(values))
}
