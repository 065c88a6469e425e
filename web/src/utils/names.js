// Domain names as shown.

// The parts of a name that a line may end after: each label with the dot
// that follows it ("a.b.c" gives "a.", "b.", "c").
export function nameParts(name) {
  return typeof name === 'string' && name !== '' ? name.split(/(?<=\.)/) : []
}
