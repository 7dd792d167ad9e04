// The product mark: a red and a near-black box with the name across both.
export function Logo({ height = 24 }: { height?: number }) {
  return (
    <svg width={height * 3} height={height} viewBox="0 0 240 80" role="img" aria-label="zavro">
      <rect x="0" y="0" width="140" height="80" fill="#D92D20" />
      <rect x="140" y="0" width="100" height="80" fill="#111214" />
      <text x="70" y="55" textAnchor="middle" fill="#fff" fontSize="46" fontWeight="700" fontFamily="Segoe UI, Helvetica, Arial, sans-serif">
        zav
      </text>
      <text x="190" y="55" textAnchor="middle" fill="#fff" fontSize="46" fontWeight="700" fontFamily="Segoe UI, Helvetica, Arial, sans-serif">
        ro
      </text>
    </svg>
  );
}
