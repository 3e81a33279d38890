// The badge of a card's state or a backup's status: its words and tone.
// Both name copying and failed copies alike; an unknown one shows as sent.

const WORDS: Record<string, [string, string]> = {
  // cards
  full: ['Backed up', 'ok'],
  freed: ['Space freed', 'ok'],
  partial: ['Incomplete', 'warn'],
  // both
  copying: ['Copying…', 'busy'],
  failed: ['Failed copies', 'bad'],
  // backups
  verified: ['Verified', 'ok'],
  incomplete: ['Incomplete', 'warn'],
  up_to_date: ['Nothing to copy', 'neutral'],
  removed: ['Removed from drive', 'neutral'],
  removing: ['Removal unfinished', 'warn'],
};

export function stateWords(state: string): [string, string] {
  return WORDS[state] ?? [state, 'neutral'];
}
