// Backend times carry no zone designator and stand for UTC; read them as UTC so that local
// views show local times.
const HAS_ZONE = /(Z|[+-]\d\d:?\d\d)$/i;
const DATE_TIME = /^\d{4}-\d\d-\d\dT/;

/** Milliseconds since the epoch, or NaN when the text is no date-time. */
export function parseBackendTime(text: string | null | undefined): number {
  if (!text) return NaN;
  const value = DATE_TIME.test(text) && !HAS_ZONE.test(text) ? `${text}Z` : text;
  return Date.parse(value);
}
