// Copies a text to the clipboard and tells for a while that it did. A
// refused clipboard changes nothing.
import { onBeforeUnmount, ref } from 'vue'

export function useCopyFeedback(shownMs) {
  const copied = ref(false)
  let timer = null

  async function copy(text) {
    try {
      await navigator.clipboard.writeText(text)
    } catch {
      return
    }
    copied.value = true
    clearTimeout(timer)
    timer = setTimeout(() => (copied.value = false), shownMs)
  }

  onBeforeUnmount(() => clearTimeout(timer))
  return { copied, copy }
}
