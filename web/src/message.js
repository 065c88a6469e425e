// Messages the console keeps to show later (a banner, a dialog's error line,
// the toast). A kept message is what it says, not its text, so that it is
// drawn in the language of the moment it is drawn:
// - a catalogue text: its key and values (message(key, values)); a value
//   may be a message itself, or a function that gives a text that depends
//   on the language (a provider's shown name);
// - a failed call's error, described when drawn (describeError);
// - a text as it came (a server's own words: a run's failure cause);
// - nothing: '' or null.
import { describeError } from './describeError.js'
import { t } from './i18n/index.js'

export function message(key, values) {
  return values === undefined ? { key } : { key, values }
}

// A refusal of the console's own (a form that is not complete), thrown
// where a failed call would be and kept as its catalogue message.
export class MessageError extends Error {
  constructor(key, values) {
    super(key)
    this.name = 'MessageError'
    this.key = key
    if (values !== undefined) this.values = values
  }
}

const isCatalogueMessage = (m) => typeof m === 'object' && typeof m.key === 'string'

function valueText(value) {
  if (typeof value === 'function') return value()
  if (value !== null && typeof value === 'object') return messageText(value)
  return value
}

export function messageText(m) {
  if (m === null || m === undefined || m === '') return ''
  if (typeof m === 'string') return m
  if (isCatalogueMessage(m)) {
    if (!m.values) return t(m.key)
    const values = {}
    for (const [name, value] of Object.entries(m.values)) values[name] = valueText(value)
    return t(m.key, values)
  }
  return describeError(m)
}
