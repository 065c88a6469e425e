// A long list shown a part at a time: the list is cut into parts of a fixed
// size, the first parts are shown at once and, from the frame after they
// are painted, more are added every animation frame (`step` parts a frame),
// so that a table of thousands of rows is painted as soon as its first rows
// are ready. Each part keeps its
// array while the list is unchanged, so a component that renders one part
// is left alone when another is added; parts already shown stay shown when
// the list changes.
import { computed, onBeforeUnmount, ref, watch } from 'vue'

export function useRevealedParts(list, { size = 100, first = 2, step = 1 } = {}) {
  const parts = computed(() => {
    const all = list.value
    const out = []
    for (let i = 0; i < all.length; i += size) out.push(all.slice(i, i + size))
    return out
  })
  const revealed = ref(first)
  let frame = 0

  function next() {
    frame = 0
    if (revealed.value >= parts.value.length) return
    revealed.value += step
    frame = requestAnimationFrame(next)
  }

  watch(
    () => parts.value.length,
    (count) => {
      if (count > revealed.value && !frame) frame = requestAnimationFrame(() => (frame = requestAnimationFrame(next)))
    },
    { immediate: true },
  )
  onBeforeUnmount(() => cancelAnimationFrame(frame))

  return computed(() => (parts.value.length <= revealed.value ? parts.value : parts.value.slice(0, revealed.value)))
}
